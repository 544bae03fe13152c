#include "base/display_width.h"

#include <clocale>
#include <cwchar>

#include "base/utf8.h"

namespace morv::base {
namespace {

// wcwidth() answers by the calling thread's LC_CTYPE, which must be UTF-8; the process's own
// locale is whatever the environment chose (often "C", where nothing past ASCII is printable).
// So the thread borrows a UTF-8 locale object made once, and gives its own back afterwards.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) {
      made = ::newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
    }
    return made;
  }();
  return locale;
}

// Column counts for the life of one call, in the borrowed locale.
class Columns {
 public:
  Columns()
      : locale_(utf8_locale()),
        previous_(locale_ != static_cast<locale_t>(0) ? ::uselocale(locale_)
                                                      : static_cast<locale_t>(0)) {}
  ~Columns() {
    if (locale_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }
  Columns(const Columns&) = delete;
  Columns& operator=(const Columns&) = delete;

  std::size_t of(const Utf8Step& step) const {
    if (!step.is_utf8() || locale_ == static_cast<locale_t>(0)) return 1;
    const int width = ::wcwidth(static_cast<wchar_t>(step.value));
    return width < 0 ? 1 : static_cast<std::size_t>(width);
  }

 private:
  locale_t locale_;
  locale_t previous_;
};

}  // namespace

std::size_t display_width(std::string_view text) {
  const Columns columns;
  std::size_t width = 0;
  for (const Utf8Step& step : Utf8Walk(text)) width += columns.of(step);
  return width;
}

std::string_view display_prefix(std::string_view text, std::size_t room) {
  const Columns columns;
  std::size_t width = 0, bytes = 0;
  for (const Utf8Step& step : Utf8Walk(text)) {
    width += columns.of(step);
    if (width > room) break;
    bytes += step.bytes.size();
  }
  return text.substr(0, bytes);
}

}  // namespace morv::base
