#include "protocol/text_conversion.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>

namespace tarnwick {

namespace {

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr const char kUtf16[] = "UTF-16BE";
#else
constexpr const char kUtf16[] = "UTF-16LE";
#endif

bool IsAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// One conversion descriptor for the duration of one call; iconv_t must not
// be shared between threads, and opening one is cheap next to the work.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

const char* LocaleCharset() {
  const char* codeset = nl_langinfo(CODESET);
  return (codeset && *codeset) ? codeset : "ANSI_X3.4-1968";
}

// Runs `cd` over [in, in + in_size), appending to `out`. On a sequence it
// cannot convert it appends `question` (the target's form of "?") and lets
// `skip` say how many input bytes to pass over.
template <class Out, class Skip>
void Run(iconv_t cd, const char* in, size_t in_size, Out& out, const Out& question, Skip skip) {
  using Unit = typename Out::value_type;
  char buffer[4096];
  char* src = const_cast<char*>(in);
  size_t src_left = in_size;
  auto flush = [&](char* end) {
    size_t bytes = static_cast<size_t>(end - buffer);
    size_t units = bytes / sizeof(Unit);
    size_t at = out.size();
    out.resize(at + units);
    std::memcpy(out.data() + at, buffer, units * sizeof(Unit));
  };
  while (src_left > 0) {
    char* dst = buffer;
    size_t dst_left = sizeof(buffer);
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    int error = errno;
    flush(dst);
    if (rc != static_cast<size_t>(-1)) continue;
    if (error == E2BIG) continue;
    // EILSEQ: unconvertible or invalid here; EINVAL: incomplete at the end.
    out += question;
    size_t n = error == EINVAL ? src_left : skip(src, src_left);
    if (n == 0 || n > src_left) n = src_left;
    src += n;
    src_left -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  }
  char* dst = buffer;
  size_t dst_left = sizeof(buffer);
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  flush(dst);
}

}  // namespace

std::u16string LocalToUtf16(std::string_view text) {
  std::u16string out;
  if (IsAscii(text)) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char16_t>(text[i]);
    return out;
  }
  Converter converter(kUtf16, LocaleCharset());
  if (!converter.ok()) {
    // An unknown character set: keep what is plain ASCII.
    for (char c : text) out += static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'?';
    return out;
  }
  out.reserve(text.size());
  Run(converter.get(), text.data(), text.size(), out, std::u16string(u"?"),
      [](const char*, size_t) -> size_t { return 1; });
  return out;
}

std::string Utf16ToLocal(std::u16string_view text) {
  std::string out;
  if (IsAscii(text)) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i]);
    return out;
  }
  Converter converter(LocaleCharset(), kUtf16);
  if (!converter.ok()) {
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }
  out.reserve(text.size());
  // A whole surrogate pair the target cannot spell becomes one "?"; a lone
  // surrogate becomes one "?" as well.
  auto skip = [](const char* at, size_t left) -> size_t {
    if (left >= 4) {
      char16_t first;
      char16_t second;
      std::memcpy(&first, at, 2);
      std::memcpy(&second, at + 2, 2);
      if (IsHighSurrogate(first) && IsLowSurrogate(second)) return 4;
    }
    return 2;
  };
  Run(converter.get(), reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t), out,
      std::string("?"), skip);
  return out;
}

}  // namespace tarnwick
