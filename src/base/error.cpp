#include "base/error.h"

#include "base/quote.h"

namespace hostprobe::base {

std::string Error::Dump() const {
  if (type_name_.empty()) return "*errors.errorString{s:" + Quote(text_) + "}";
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
