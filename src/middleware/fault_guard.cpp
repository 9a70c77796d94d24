// The outermost stage: a fault thrown anywhere below becomes an ordinary error value, answered by
// the server like any other error, so one bad request never takes the process down.
#include "middleware/fault_guard.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "middleware/texts.h"

namespace hostprobe::middleware {
namespace {

// The shortest text that reads back as the same double, as "%v" prints a float: exponent form
// ("1e+06") when the decimal exponent is below -4 or at least 6, plain decimals otherwise.
std::string FloatText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return std::string(texts::kNaN);
  std::string sci(buf, end);
  if (sci == "inf") return std::string(texts::kPlusInf);
  if (sci == "-inf") return std::string(texts::kMinusInf);
  if (sci.find("nan") != std::string::npos) return std::string(texts::kNaN);
  const auto e_pos = sci.find('e');
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  if (exponent < -4 || exponent >= 6) return sci;
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return fec == std::errc() ? std::string(buf, fend) : sci;
}

template <typename T>
std::string IntegerText(T v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

}  // namespace

server::Handler FaultGuardMiddleware() {
  return [](server::Context& c) -> boost::asio::awaitable<base::Status> {
    // Each catch builds the error's text as "%v" would print the thrown value: a text as it reads,
    // a number in decimal. A thrown Error is already an error value and keeps its HTTP status.
    try {
      co_return co_await c.Next();
    } catch (const base::Error& e) {
      co_return e;
    } catch (const std::exception& e) {
      co_return base::Error(e.what());
    } catch (const std::string& s) {
      co_return base::Error(s);
    } catch (const char* s) {
      co_return base::Error(s != nullptr ? std::string(s) : std::string(texts::kNilFault));
    } catch (bool b) {
      co_return base::Error(std::string(b ? texts::kTrue : texts::kFalse));
    } catch (int v) {
      co_return base::Error(IntegerText(v));
    } catch (long v) {
      co_return base::Error(IntegerText(v));
    } catch (long long v) {
      co_return base::Error(IntegerText(v));
    } catch (unsigned v) {
      co_return base::Error(IntegerText(v));
    } catch (unsigned long v) {
      co_return base::Error(IntegerText(v));
    } catch (unsigned long long v) {
      co_return base::Error(IntegerText(v));
    } catch (double v) {
      co_return base::Error(FloatText(v));
    } catch (float v) {
      co_return base::Error(FloatText(static_cast<double>(v)));
    } catch (...) {
      co_return base::Error(std::string(texts::kUnknownFault));
    }
  };
}

}  // namespace hostprobe::middleware
