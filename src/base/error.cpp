#include "base/error.h"

#include "base/quote.h"
#include "base/str_cat.h"
#include "base/texts.h"

namespace hostprobe::base {

std::string Error::Dump() const {
  if (type_name_.empty()) return StrCat({texts::kPlainErrorDumpPrefix, Quote(text_), texts::kPlainErrorDumpSuffix});
  std::string out = type_name_;
  out += '{';
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields_[i].name;
    out += ':';
    out += fields_[i].quoted ? Quote(fields_[i].value) : fields_[i].value;
  }
  out += '}';
  return out;
}

}  // namespace hostprobe::base
