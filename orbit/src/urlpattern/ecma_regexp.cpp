#include "ecma_regexp.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "dynlib.h"
#include "orbit/format.h"
#include "orbit/utf8.h"

namespace orbit::urlpattern_detail {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// ICU's character properties and sets, opened with the first pattern to translate (see
// dynlib.h).
#define ORBIT_ICU_PROPERTY_ENTRY_POINTS(X)                                                                     \
  X(u_foldCase) X(u_getPropertyEnum) X(u_getPropertyValueEnum) X(u_getPropertyValueName) X(u_hasBinaryProperty) \
  X(uset_addAll) X(uset_addRange) X(uset_addString) X(uset_applyIntPropertyValue) X(uset_clone) X(uset_close)   \
  X(uset_contains) X(uset_getItem) X(uset_getItemCount) X(uset_getRangeCount) X(uset_hasStrings)               \
  X(uset_isEmpty) X(uset_open) X(uset_openEmpty) X(uset_removeAll) X(uset_removeRange) X(uset_retainAll)
ORBIT_DYNLIB_TABLE(IcuProperties, ORBIT_ICU_PROPERTY_ENTRY_POINTS);

const IcuProperties* open_icu(std::string* error) {
  return dynlib::open<IcuProperties>(ORBIT_ICUUC_SONAME, error);
}

// Only reached once open_icu() has succeeded.
const IcuProperties& icu() { return *open_icu(nullptr); }
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;

// The largest count PCRE2 accepts in "{n,m}".
constexpr uint64_t kMaxPcreCount = 65535;
// Counts beyond PCRE2's limit are written as a repeated group of the largest count; PCRE2
// copies that group once per repetition, so the number of copies is kept small.
constexpr uint64_t kMaxCountChunks = 200;
// Larger optional counts nest one group per chunk; PCRE2 allows 250 levels of nesting.
constexpr uint64_t kMaxCountNesting = 100;
// A group repeated so often that its copies would make a large expression is written once
// and called as a subroutine: above this many bytes of copies, and by calls of at most
// kCallsPerLevel each (a call takes a few bytes when PCRE2 copies it).
constexpr uint64_t kMaxCopiedBytes = 8192;
constexpr uint64_t kCallsPerLevel = 256;
constexpr uint64_t kMaxOptionalCalls = 4000;
// Sizes are only compared with the limits above; this keeps their products in range.
constexpr uint64_t kExpandedCap = uint64_t{1} << 30;

// ECMAScript's WhiteSpace and LineTerminator, the members of "\s".
constexpr std::pair<char32_t, char32_t> kSpaceRanges[] = {
    {0x09, 0x0D}, {0x20, 0x20}, {0xA0, 0xA0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029},
    {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
constexpr std::pair<char32_t, char32_t> kWordRanges[] = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
constexpr std::pair<char32_t, char32_t> kDigitRanges[] = {{'0', '9'}};

// What "." means without the "s" flag: anything but a line terminator.
constexpr const char* kDot = "[^\\n\\r\\x{2028}\\x{2029}]";
constexpr const char* kNever = "(?!)";
// "\b" and "\B" follow ECMAScript's ASCII word characters, not Unicode ones. Under
// ignoreCase ECMAScript adds U+017F and U+212A, whose folding is an ASCII word character;
// PCRE2's caseless matching of these classes adds exactly them.
constexpr const char* kWordBoundary = "(?:(?<=[0-9A-Z_a-z])(?![0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?=[0-9A-Z_a-z]))";
constexpr const char* kNotWordBoundary = "(?:(?<=[0-9A-Z_a-z])(?=[0-9A-Z_a-z])|(?<![0-9A-Z_a-z])(?![0-9A-Z_a-z]))";

// The properties of strings v-mode admits in "\p{...}" (never in "\P{...}" or a negated
// class). ICU's Unicode data holds their sequences (emoji-sequences.txt and
// emoji-zwj-sequences.txt of its Unicode version).
constexpr std::pair<const char*, UProperty> kStringProperties[] = {
    {"Basic_Emoji", UCHAR_BASIC_EMOJI},
    {"Emoji_Keycap_Sequence", UCHAR_EMOJI_KEYCAP_SEQUENCE},
    {"RGI_Emoji", UCHAR_RGI_EMOJI},
    {"RGI_Emoji_Flag_Sequence", UCHAR_RGI_EMOJI_FLAG_SEQUENCE},
    {"RGI_Emoji_Modifier_Sequence", UCHAR_RGI_EMOJI_MODIFIER_SEQUENCE},
    {"RGI_Emoji_Tag_Sequence", UCHAR_RGI_EMOJI_TAG_SEQUENCE},
    {"RGI_Emoji_ZWJ_Sequence", UCHAR_RGI_EMOJI_ZWJ_SEQUENCE},
};

// The binary properties ECMA-262 admits in "\p{...}", by long name and short alias (the
// same when there is none). ASCII, Any and Assigned are not Unicode properties and are
// handled apart.
constexpr std::pair<const char*, const char*> kBinaryProperties[] = {
    {"ASCII_Hex_Digit", "AHex"},
    {"Alphabetic", "Alpha"},
    {"Bidi_Control", "Bidi_C"},
    {"Bidi_Mirrored", "Bidi_M"},
    {"Case_Ignorable", "CI"},
    {"Cased", "Cased"},
    {"Changes_When_Casefolded", "CWCF"},
    {"Changes_When_Casemapped", "CWCM"},
    {"Changes_When_Lowercased", "CWL"},
    {"Changes_When_NFKC_Casefolded", "CWKCF"},
    {"Changes_When_Titlecased", "CWT"},
    {"Changes_When_Uppercased", "CWU"},
    {"Dash", "Dash"},
    {"Default_Ignorable_Code_Point", "DI"},
    {"Deprecated", "Dep"},
    {"Diacritic", "Dia"},
    {"Emoji", "Emoji"},
    {"Emoji_Component", "EComp"},
    {"Emoji_Modifier", "EMod"},
    {"Emoji_Modifier_Base", "EBase"},
    {"Emoji_Presentation", "EPres"},
    {"Extended_Pictographic", "ExtPict"},
    {"Extender", "Ext"},
    {"Grapheme_Base", "Gr_Base"},
    {"Grapheme_Extend", "Gr_Ext"},
    {"Hex_Digit", "Hex"},
    {"IDS_Binary_Operator", "IDSB"},
    {"IDS_Trinary_Operator", "IDST"},
    {"ID_Continue", "IDC"},
    {"ID_Start", "IDS"},
    {"Ideographic", "Ideo"},
    {"Join_Control", "Join_C"},
    {"Logical_Order_Exception", "LOE"},
    {"Lowercase", "Lower"},
    {"Math", "Math"},
    {"Noncharacter_Code_Point", "NChar"},
    {"Pattern_Syntax", "Pat_Syn"},
    {"Pattern_White_Space", "Pat_WS"},
    {"Quotation_Mark", "QMark"},
    {"Radical", "Radical"},
    {"Regional_Indicator", "RI"},
    {"Sentence_Terminal", "STerm"},
    {"Soft_Dotted", "SD"},
    {"Terminal_Punctuation", "Term"},
    {"Unified_Ideograph", "UIdeo"},
    {"Uppercase", "Upper"},
    {"Variation_Selector", "VS"},
    {"White_Space", "space"},
    {"XID_Continue", "XIDC"},
    {"XID_Start", "XIDS"},
};

bool is_syntax_character(char32_t c) {
  return std::u32string_view(U"^$\\.*+?()[]{}|").find(c) != std::u32string_view::npos;
}

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char32_t c) {
  if (c <= '9') return static_cast<int>(c - '0');
  return static_cast<int>((c | 0x20) - 'a' + 10);
}
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A PCRE2 literal for one code point. Everything but ASCII letters and digits is written as
// a hex escape, so no character can change meaning in the output dialect.
void append_literal(std::string& out, char32_t c) {
  if ((c >= '0' && c <= '9') || is_ascii_letter(c)) {
    out.push_back(static_cast<char>(c));
  } else {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    out += buffer;
  }
}

// ---- Sets of code points and strings ----------------------------------------------------

// A set of code points and strings, as ECMAScript's v-mode classes compute with: ICU's
// UnicodeSet through its C interface.
class CharSet {
 public:
  CharSet() : m_set(icu().uset_openEmpty()) {}
  CharSet(char32_t low, char32_t high)
      : m_set(icu().uset_open(static_cast<UChar32>(low), static_cast<UChar32>(high))) {}
  CharSet(const CharSet& other) : m_set(icu().uset_clone(other.m_set.get())) {}
  CharSet& operator=(const CharSet& other) {
    if (this != &other) m_set.reset(icu().uset_clone(other.m_set.get()));
    return *this;
  }
  CharSet(CharSet&&) noexcept = default;
  CharSet& operator=(CharSet&&) noexcept = default;
  ~CharSet() = default;

  template <typename RangeList>
  static CharSet of(const RangeList& ranges) {
    CharSet set;
    for (const auto& [low, high] : ranges) set.add(low, high);
    return set;
  }

  void add(char32_t low, char32_t high) {
    icu().uset_addRange(m_set.get(), static_cast<UChar32>(low), static_cast<UChar32>(high));
  }
  // A string of one code point is that code point.
  void add_string(const std::u32string& text) {
    std::u16string units;
    for (char32_t c : text) {
      if (c >= 0x10000) {
        units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
      } else {
        units.push_back(static_cast<char16_t>(c));
      }
    }
    icu().uset_addString(m_set.get(), reinterpret_cast<const UChar*>(units.data()), static_cast<int32_t>(units.size()));
  }
  void add_all(const CharSet& other) { icu().uset_addAll(m_set.get(), other.m_set.get()); }
  void retain_all(const CharSet& other) { icu().uset_retainAll(m_set.get(), other.m_set.get()); }
  void remove_all(const CharSet& other) { icu().uset_removeAll(m_set.get(), other.m_set.get()); }
  void remove(char32_t low, char32_t high) {
    icu().uset_removeRange(m_set.get(), static_cast<UChar32>(low), static_cast<UChar32>(high));
  }
  bool contains(char32_t c) const { return icu().uset_contains(m_set.get(), static_cast<UChar32>(c)); }
  bool empty() const { return icu().uset_isEmpty(m_set.get()); }
  bool has_strings() const { return icu().uset_hasStrings(m_set.get()); }

  // Fills the set with the code points whose `property` has `value`; false when ICU fails.
  bool apply(UProperty property, int32_t value) {
    UErrorCode status = U_ZERO_ERROR;
    icu().uset_applyIntPropertyValue(m_set.get(), property, value, &status);
    return U_SUCCESS(status);
  }

  // Calls `range(low, high)` for every run of code points and `string(text)` for every
  // string of the set.
  template <typename OnRange, typename OnString>
  void for_each(OnRange&& range, OnString&& string) const {
    const int32_t count = icu().uset_getItemCount(m_set.get());
    const int32_t ranges = icu().uset_getRangeCount(m_set.get());
    std::vector<UChar> buffer(64);
    for (int32_t i = 0; i < count; ++i) {
      UChar32 low = 0, high = 0;
      UErrorCode status = U_ZERO_ERROR;
      int32_t length =
          icu().uset_getItem(m_set.get(), i, &low, &high, buffer.data(), static_cast<int32_t>(buffer.size()), &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<size_t>(length) + 1);
        status = U_ZERO_ERROR;
        length = icu().uset_getItem(m_set.get(), i, &low, &high, buffer.data(), static_cast<int32_t>(buffer.size()),
                                    &status);
      }
      if (U_FAILURE(status)) continue;
      // Ranges come before strings; the empty string also has length 0.
      if (i < ranges) {
        range(static_cast<char32_t>(low), static_cast<char32_t>(high));
        continue;
      }
      std::u32string text;
      for (int32_t k = 0; k < length; ++k) {
        const auto unit = static_cast<char32_t>(buffer[static_cast<size_t>(k)]);
        if (unit >= 0xD800 && unit <= 0xDBFF && k + 1 < length) {
          const auto next = static_cast<char32_t>(buffer[static_cast<size_t>(k) + 1]);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            text.push_back(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
            ++k;
            continue;
          }
        }
        text.push_back(unit);
      }
      string(text);
    }
  }

 private:
  struct Closer {
    void operator()(USet* set) const { icu().uset_close(set); }
  };
  std::unique_ptr<USet, Closer> m_set;
};

// Simple case folding (Unicode's CaseFolding.txt, statuses C and S), which ECMAScript's
// Canonicalize uses under the "u" and "v" flags.
char32_t simple_fold(char32_t c) {
  return static_cast<char32_t>(icu().u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// Every code point that simple case folding changes, with what it folds to; and the set of
// those that it leaves alone. Built once.
struct FoldTable {
  std::vector<std::pair<char32_t, char32_t>> changes;
  CharSet unchanged;
};

const FoldTable& fold_table() {
  static const FoldTable table = [] {
    FoldTable t;
    t.unchanged = CharSet(0, kMaxCodePoint);
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
      const char32_t folded = simple_fold(c);
      if (folded != c) {
        t.changes.emplace_back(c, folded);
        t.unchanged.remove(c, c);
      }
    }
    return t;
  }();
  return table;
}

// ECMAScript's MaybeSimpleCaseFolding: every member replaced by its simple case folding.
CharSet fold_set(const CharSet& set) {
  const FoldTable& table = fold_table();
  CharSet folded = set;
  for (const auto& [from, to] : table.changes) {
    if (set.contains(from)) {
      folded.remove(from, from);
      folded.add(to, to);
    }
  }
  if (!set.has_strings()) return folded;
  CharSet result;
  folded.for_each([&](char32_t low, char32_t high) { result.add(low, high); },
                  [&](const std::u32string& text) {
                    std::u32string folded_text;
                    for (char32_t c : text) folded_text.push_back(simple_fold(c));
                    result.add_string(folded_text);
                  });
  return result;
}

// The code points whose simple case folding is in `folded` (a set of folded code points):
// what a class of folded members matches under ignoreCase. Strings stay as they are; their
// characters are compared caselessly by PCRE2.
CharSet unfold_set(const CharSet& folded) {
  CharSet result = folded;
  for (const auto& [from, to] : fold_table().changes) {
    if (folded.contains(to)) result.add(from, from);
  }
  return result;
}

// One operand or result of a class: its set, and ECMAScript's MayContainStrings, which
// depends on how the class is written rather than on what it holds.
struct ClassValue {
  CharSet set;
  bool may_contain_strings = false;
};

// An atom in PCRE2 syntax, and whether it is one item that matches exactly one code point
// (a literal or a class), which PCRE2 repeats with a counted opcode instead of copying.
struct Atom {
  std::string text;
  bool single = false;
  bool captures = false;  // holds a capturing group
  // Roughly how many bytes the atom takes once PCRE2 has copied every repetition inside it.
  uint64_t expanded = 0;
};

std::string class_body(CharSet set) {
  // PCRE2 refuses surrogate code points in UTF mode; UTF-8 text cannot hold them anyway.
  set.remove(kSurrogateFirst, kSurrogateLast);
  std::string body;
  set.for_each(
      [&](char32_t low, char32_t high) {
        append_literal(body, low);
        if (high != low) {
          if (high != low + 1) body += "-";
          append_literal(body, high);
        }
      },
      [](const std::u32string&) {});
  return body;
}

class Translator {
 public:
  Translator(std::u32string pattern, bool ignore_case) : m_in(std::move(pattern)), m_ignore_case(ignore_case) {}

  Result<std::string> run() {
    if (auto scan = scan_groups(); !scan) return scan.error();
    std::string out = m_ignore_case ? "(?i)" : "";
    if (auto r = disjunction(out); !r) return r.error();
    if (m_pos < m_in.size()) return fail("unmatched \")\"");
    // Groups called as subroutines come last, so that they take numbers after every group
    // of the expression; a call restores the captures, so they are never set.
    if (!m_subroutines.empty()) {
      out += "(?(DEFINE)";
      for (const auto& body : m_subroutines) out += "(" + body + ")";
      out += ")";
    }
    return out;
  }

 private:
  Error fail(std::string_view why) const {
    return make_error(orbit::format("invalid regular expression: {}", why));
  }
  bool at_end() const { return m_pos >= m_in.size(); }
  char32_t peek(size_t ahead = 0) const { return m_pos + ahead < m_in.size() ? m_in[m_pos + ahead] : 0; }
  bool eat(char32_t c) {
    if (!at_end() && m_in[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  // Counts capturing groups and records their names ahead of translation, so that
  // backreferences to later groups resolve.
  Result<void> scan_groups() {
    int depth = 0;
    for (size_t i = 0; i < m_in.size(); ++i) {
      const char32_t c = m_in[i];
      if (c == '\\') {
        ++i;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']' && depth > 0) {
        --depth;
      } else if (c == '(' && depth == 0) {
        if (i + 1 < m_in.size() && m_in[i + 1] == '?') {
          if (i + 2 < m_in.size() && m_in[i + 2] == '<' && i + 3 < m_in.size() && m_in[i + 3] != '=' &&
              m_in[i + 3] != '!') {
            const size_t end = m_in.find('>', i + 3);
            if (end == std::u32string::npos) return fail("unterminated group name");
            std::u32string name = m_in.substr(i + 3, end - i - 3);
            ++m_group_count;
            if (!m_group_names.emplace(name, m_group_count).second) return fail("duplicate group name");
          }
        } else {
          ++m_group_count;
        }
      }
    }
    return {};
  }

  Result<void> disjunction(std::string& out) {
    if (auto r = alternative(out); !r) return r;
    while (eat('|')) {
      out += "|";
      if (auto r = alternative(out); !r) return r;
    }
    return {};
  }

  Result<void> alternative(std::string& out) {
    while (!at_end() && peek() != '|' && peek() != ')') {
      if (auto r = term(out); !r) return r;
    }
    return {};
  }

  Result<void> term(std::string& out) {
    Atom atom;
    bool quantifiable = true;
    const uint64_t captures_before = m_captures_seen;
    const char32_t c = m_in[m_pos++];
    switch (c) {
      case '^':
        atom.text = "\\A";
        quantifiable = false;
        break;
      case '$':
        atom.text = "\\z";
        quantifiable = false;
        break;
      case '.':
        atom = {kDot, true};
        break;
      case '(': {
        // The group's body counts on its own, so that its copies can be weighed.
        const uint64_t outer = std::exchange(m_expanded, 0);
        if (auto r = group(atom.text, quantifiable); !r) return r;
        atom.expanded = std::exchange(m_expanded, outer) + 8;
        break;
      }
      case '[': {
        auto r = character_class();
        if (!r) return r.error();
        atom = std::move(r).value();
        break;
      }
      case '\\': {
        if (at_end()) return fail("\"\\\" at end of pattern");
        if (peek() == 'b' || peek() == 'B') {
          atom.text = m_in[m_pos++] == 'b' ? kWordBoundary : kNotWordBoundary;
          quantifiable = false;
          break;
        }
        auto r = atom_escape();
        if (!r) return r.error();
        atom = std::move(r).value();
        break;
      }
      case '*':
      case '+':
      case '?':
      case '{':
        return fail("nothing to repeat");
      case '}':
      case ']':
        return fail(orbit::format("lone \"{}\"", static_cast<char>(c)));
      default:
        append_literal(atom.text, c);
        atom.single = true;
    }
    auto quantifier = read_quantifier();
    if (!quantifier) return quantifier.error();
    if (atom.expanded == 0) atom.expanded = atom.text.size();
    if (!*quantifier) {
      out += atom.text;
      m_expanded = std::min(m_expanded + atom.expanded, kExpandedCap);
      return {};
    }
    if (!quantifiable) return fail("nothing to repeat");
    atom.captures = m_captures_seen > captures_before;
    auto repeated = repeat(atom, **quantifier);
    if (!repeated) return repeated.error();
    out += repeated->text;
    m_expanded = std::min(m_expanded + repeated->expanded, kExpandedCap);
    return {};
  }

  struct Quantifier {
    uint64_t min = 0;
    std::optional<uint64_t> max;  // none: no upper bound
    bool lazy = false;
  };

  Result<std::optional<Quantifier>> read_quantifier() {
    if (at_end()) return std::optional<Quantifier>();
    Quantifier q;
    const char32_t c = peek();
    if (c == '*' || c == '+' || c == '?') {
      ++m_pos;
      q.min = c == '+' ? 1 : 0;
      if (c == '?') q.max = 1;
    } else if (c == '{') {
      ++m_pos;
      auto low = read_number();
      if (!low) return fail("incomplete quantifier");
      q.min = *low;
      q.max = low;
      if (eat(',')) q.max = read_number();
      if (!eat('}')) return fail("incomplete quantifier");
      if (q.max && *q.max < q.min) return fail("numbers out of order in quantifier");
    } else {
      return std::optional<Quantifier>();
    }
    q.lazy = eat('?');
    return std::optional<Quantifier>(q);
  }

  // Writes `atom` repeated as `q` says. PCRE2 copies a quantified group once per count; a
  // group without captures whose copies would grow large is called instead.
  Result<Atom> repeat(const Atom& atom, const Quantifier& q) {
    const uint64_t copies = std::min(q.max.value_or(q.min), kExpandedCap);
    const bool by_calls = !atom.single && !atom.captures && copies > 1 && atom.expanded * copies > kMaxCopiedBytes;
    auto text = by_calls ? repeat_by_calls(atom, q) : repeat_copies(atom, q);
    if (!text) return text.error();
    Atom repeated{std::move(text).value(), false, atom.captures, 0};
    if (by_calls) {
      // PCRE2 still copies the calls of the optional part, a few bytes each.
      repeated.expanded = repeated.text.size() + 16 * std::min(copies - std::min(copies, q.min), kExpandedCap);
    } else {
      repeated.expanded = atom.single ? repeated.text.size() : std::min(atom.expanded * copies, kExpandedCap);
    }
    return repeated;
  }

  // PCRE2 repeats a single item with a counted opcode, so single items are never wrapped in
  // a group; their counts beyond PCRE2's limit are split into chunks of the largest count.
  Result<std::string> repeat_copies(const Atom& atom, const Quantifier& q) const {
    const std::string lazy = q.lazy ? "?" : "";
    const std::string item = atom.single ? atom.text : "(?:" + atom.text + ")";
    const auto counted = [&](uint64_t min, std::optional<uint64_t> max) {
      std::string text = item;
      if (min == 0 && !max) return text + "*" + lazy;
      if (min == 1 && !max) return text + "+" + lazy;
      if (min == 0 && max == 1) return text + "?" + lazy;
      text += orbit::format("{{}", min);
      if (!max) {
        text += ",";
      } else if (*max != min) {
        text += orbit::format(",{}", *max);
      }
      return text + "}" + lazy;
    };
    if (q.min <= kMaxPcreCount && (!q.max || *q.max <= kMaxPcreCount)) return counted(q.min, q.max);
    // Only a single item can be split: each of its repetitions consumes one code point and
    // sets no group, so "x{a}x{b}" means "x{a+b}" whichever way the counts are split.
    if (!atom.single) return fail("quantifier count too large");
    std::string out;
    // The required part: a fixed count, where backtracking has no choices to make.
    const uint64_t chunks = q.min / kMaxPcreCount;
    if (chunks > kMaxCountChunks) return fail("quantifier count too large");
    if (chunks > 0) out += orbit::format("(?:{}){{}}", counted(kMaxPcreCount, kMaxPcreCount), chunks);
    if (q.min % kMaxPcreCount) out += counted(q.min % kMaxPcreCount, q.min % kMaxPcreCount);
    if (!q.max) return out + counted(0, std::nullopt);
    // The optional part, nested so that greedy counts are tried from the largest down (and
    // lazy ones from the smallest up) and no count is tried twice:
    // x{0,k} for k > max is (?:x{max}x{0,k-max}|x{0,max-1}).
    const uint64_t optional = *q.max - q.min;
    if (optional == 0) return out;
    const uint64_t levels = (optional - 1) / kMaxPcreCount;
    if (levels > kMaxCountNesting) return fail("quantifier count too large");
    std::string tail = counted(0, optional - levels * kMaxPcreCount);
    for (uint64_t i = 0; i < levels; ++i) {
      const std::string full = counted(kMaxPcreCount, kMaxPcreCount) + tail;
      const std::string fewer = counted(0, kMaxPcreCount - 1);
      tail = q.lazy ? "(?:" + fewer + "|" + full + ")" : "(?:" + full + "|" + fewer + ")";
    }
    return out + tail;
  }

  // Repeats a group without captures by calling it as a subroutine. Exact counts are built
  // from levels, each calling the one below kCallsPerLevel times, so the expression grows
  // with the number of digits of the count; a call keeps backtracking into the group as a
  // copy would. The optional part is a plain repetition of the call.
  Result<std::string> repeat_by_calls(const Atom& atom, const Quantifier& q) {
    const auto call = [&](size_t level) { return orbit::format("(?{})", m_group_count + 1 + level); };
    std::vector<size_t> levels{m_subroutines.size()};
    m_subroutines.push_back(atom.text);
    std::string out;
    std::vector<uint64_t> digits;
    for (uint64_t rest = q.min; rest > 0; rest /= kCallsPerLevel) digits.push_back(rest % kCallsPerLevel);
    while (levels.size() < digits.size()) {
      levels.push_back(m_subroutines.size());
      m_subroutines.push_back(orbit::format("{}{{}}", call(levels[levels.size() - 2]), kCallsPerLevel));
    }
    for (size_t i = digits.size(); i-- > 0;) {
      if (digits[i] == 1) out += call(levels[i]);
      if (digits[i] > 1) out += orbit::format("{}{{}}", call(levels[i]), digits[i]);
    }
    const std::string lazy = q.lazy ? "?" : "";
    if (!q.max) return out + call(levels[0]) + "*" + lazy;
    const uint64_t optional = *q.max - q.min;
    if (optional > kMaxOptionalCalls) return fail("quantifier count too large");
    if (optional > 0) out += orbit::format("{}{0,{}}{}", call(levels[0]), optional, lazy);
    return out;
  }

  std::optional<uint64_t> read_number() {
    if (at_end() || !is_digit(peek())) return std::nullopt;
    uint64_t value = 0;
    while (!at_end() && is_digit(peek())) {
      value = std::min<uint64_t>(value * 10 + (m_in[m_pos++] - '0'), uint64_t{1} << 40);
    }
    return value;
  }

  Result<void> group(std::string& out, bool& quantifiable) {
    std::string open = "(";
    if (eat('?')) {
      if (eat(':')) {
        open = "(?:";
      } else if (eat('=')) {
        open = "(?=";
        quantifiable = false;
      } else if (eat('!')) {
        open = "(?!";
        quantifiable = false;
      } else if (eat('<')) {
        if (eat('=')) {
          open = "(?<=";
          quantifiable = false;
        } else if (eat('!')) {
          open = "(?<!";
          quantifiable = false;
        } else {
          std::u32string name;
          if (auto r = group_name(name); !r) return r;
        }
      } else {
        return fail("invalid group");
      }
    }
    if (open == "(") ++m_captures_seen;
    out += open;
    if (auto r = enter(); !r) return r;
    auto inner = disjunction(out);
    --m_depth;
    if (!inner) return inner;
    if (!eat(')')) return fail("unterminated group");
    out += ")";
    return {};
  }

  // The reader descends once per group and nested class, so the nesting is bounded before
  // the stack is: a page's pattern of a few thousand "(" must fail, not end the program.
  // PCRE2 refuses deeper nesting than this anyway.
  Result<void> enter() {
    if (m_depth >= kMaxNesting) return fail("groups or classes nested too deeply");
    ++m_depth;
    return {};
  }

  // Reads "name>" after "(?<" or "\k<".
  Result<void> group_name(std::u32string& name) {
    while (!at_end() && peek() != '>') {
      const char32_t c = m_in[m_pos++];
      if (!is_identifier_code_point(c, name.empty())) return fail("invalid group name");
      name.push_back(c);
    }
    if (!eat('>') || name.empty()) return fail("invalid group name");
    return {};
  }

  // Escapes that stand for a set of characters; fills `value` and returns true when the
  // next character (after "\") is one of them.
  Result<bool> class_escape(ClassValue& value) {
    const char32_t c = peek();
    switch (c) {
      case 'd': case 'D':
        value.set = maybe_complement(CharSet::of(kDigitRanges), c == 'D');
        break;
      case 'w': case 'W':
        // Under ignoreCase the word characters also hold U+017F and U+212A; folding turns
        // them into "s" and "k", so the folded set is that of the ASCII ones.
        value.set = maybe_complement(maybe_fold(CharSet::of(kWordRanges)), c == 'W');
        break;
      case 's': case 'S':
        value.set = maybe_complement(CharSet::of(kSpaceRanges), c == 'S');
        break;
      case 'p': case 'P': {
        ++m_pos;
        bool of_strings = false;
        auto set = property_set(of_strings);
        if (!set) return set.error();
        // A complement of strings has no meaning: ECMAScript refuses "\P" of them.
        if (of_strings && c == 'P') return fail("a property of strings cannot be negated with \"\\P\"");
        value.set = maybe_complement(maybe_fold(*set), c == 'P');
        value.may_contain_strings = of_strings;
        return true;
      }
      default:
        return false;
    }
    ++m_pos;
    return true;
  }

  // ECMAScript's MaybeSimpleCaseFolding: under ignoreCase every set is kept folded.
  CharSet maybe_fold(const CharSet& set) const { return m_ignore_case ? fold_set(set) : set; }

  // ECMAScript's CharacterComplement: under ignoreCase, only folded code points make up
  // the whole that the complement is taken from.
  CharSet maybe_complement(const CharSet& set, bool complement) const {
    if (!complement) return set;
    CharSet all = m_ignore_case ? fold_table().unchanged : CharSet(0, kMaxCodePoint);
    all.remove_all(set);
    return all;
  }

  // Reads "{Name}" or "{Name=Value}" and returns the code points it names. Names are
  // matched exactly as ECMA-262 lists them: general categories by long or short name (or
  // another alias of the Unicode data), its binary properties, and scripts only after
  // "Script=" or "Script_Extensions=". `of_strings` tells whether the name is a property of
  // strings, whose set holds sequences as well as code points.
  Result<CharSet> property_set(bool& of_strings) {
    if (!eat('{')) return fail("invalid property name");
    std::string name;
    std::string value;
    bool has_value = false;
    while (!at_end() && peek() != '}') {
      const char32_t c = m_in[m_pos++];
      if (c == '=' && !has_value) {
        has_value = true;
        continue;
      }
      if (!is_ascii_letter(c) && !is_digit(c) && c != '_') return fail("invalid property name");
      (has_value ? value : name).push_back(static_cast<char>(c));
    }
    if (!eat('}') || name.empty() || (has_value && value.empty())) return fail("invalid property name");
    CharSet set;
    if (!has_value) {
      for (const auto& [string_name, property] : kStringProperties) {
        if (name != string_name) continue;
        if (!set.apply(property, 1)) return fail(orbit::format("unknown property \"{}\"", name));
        of_strings = true;
        return set;
      }
      if (binary_property(name, set) || property_value(UCHAR_GENERAL_CATEGORY_MASK, name, set)) return set;
      return fail(orbit::format("unknown property \"{}\"", name));
    }
    if (name == "General_Category" || name == "gc") {
      if (property_value(UCHAR_GENERAL_CATEGORY_MASK, value, set)) return set;
    } else if (name == "Script" || name == "sc") {
      if (script_value(UCHAR_SCRIPT, value, set)) return set;
    } else if (name == "Script_Extensions" || name == "scx") {
      if (script_value(UCHAR_SCRIPT_EXTENSIONS, value, set)) return set;
    } else {
      return fail(orbit::format("unknown property \"{}\"", name));
    }
    return fail(orbit::format("unknown value \"{}\" of property \"{}\"", value, name));
  }

  static bool binary_property(const std::string& name, CharSet& set) {
    if (name == "Any") {
      set = CharSet(0, kMaxCodePoint);
      return true;
    }
    if (name == "ASCII") {
      set = CharSet(0, 0x7F);
      return true;
    }
    if (name == "Assigned") {
      CharSet unassigned;
      if (!unassigned.apply(UCHAR_GENERAL_CATEGORY_MASK, U_GC_CN_MASK)) return false;
      set = CharSet(0, kMaxCodePoint);
      set.remove_all(unassigned);
      return true;
    }
    for (const auto& [long_name, short_name] : kBinaryProperties) {
      if (name != long_name && name != short_name) continue;
      const UProperty property = icu().u_getPropertyEnum(long_name);
      return property != UCHAR_INVALID_CODE && set.apply(property, 1);
    }
    return false;
  }

  // ICU looks names up loosely (ignoring case, spaces, "-" and "_"); ECMAScript wants one
  // of the aliases exactly, so the name found is checked against every alias of its value.
  static bool property_value(UProperty property, const std::string& name, CharSet& set) {
    const int32_t value = icu().u_getPropertyValueEnum(property, name.c_str());
    if (value == UCHAR_INVALID_CODE) return false;
    bool exact = false;
    for (int choice = 0; choice < 8 && !exact; ++choice) {
      const char* alias = icu().u_getPropertyValueName(property, value, static_cast<UPropertyNameChoice>(choice));
      exact = alias && name == alias;
    }
    return exact && set.apply(property, value);
  }

  // ICU also knows ISO 15924 codes that are no Unicode script; those have no code points.
  // Katakana_Or_Hiragana is a Unicode script value that no code point has.
  // Script_Extensions takes the values (and names) of Script.
  static bool script_value(UProperty property, const std::string& name, CharSet& set) {
    if (!property_value(UCHAR_SCRIPT, name, set)) return false;
    if (property != UCHAR_SCRIPT && !set.apply(property, icu().u_getPropertyValueEnum(UCHAR_SCRIPT, name.c_str()))) {
      return false;
    }
    return !set.empty() || name == "Katakana_Or_Hiragana" || name == "Hrkt";
  }

  // A CharacterEscape after "\" (the "\" already read); `in_class` admits v-mode's extra
  // escapable punctuators and "\b" for backspace.
  Result<char32_t> character_escape(bool in_class) {
    if (at_end()) return fail("\"\\\" at end of pattern");
    const char32_t c = m_in[m_pos++];
    switch (c) {
      case 'f': return char32_t{0x0C};
      case 'n': return char32_t{0x0A};
      case 'r': return char32_t{0x0D};
      case 't': return char32_t{0x09};
      case 'v': return char32_t{0x0B};
      case 'c':
        if (!at_end() && is_ascii_letter(peek())) return static_cast<char32_t>(m_in[m_pos++] % 32);
        return fail("invalid escape \"\\c\"");
      case '0':
        if (!at_end() && is_digit(peek())) return fail("invalid decimal escape");
        return char32_t{0};
      case 'x': {
        if (m_pos + 2 > m_in.size() || !is_hex(peek()) || !is_hex(peek(1))) return fail("invalid escape \"\\x\"");
        const char32_t value = static_cast<char32_t>(hex_value(peek()) * 16 + hex_value(peek(1)));
        m_pos += 2;
        return value;
      }
      case 'u':
        return unicode_escape();
      default:
        break;
    }
    if (is_syntax_character(c) || c == '/') return c;
    if (in_class) {
      if (c == 'b') return char32_t{0x08};
      if (c == '-' || std::u32string_view(U"&!#%,:;<=>@`~").find(c) != std::u32string_view::npos) return c;
    }
    return fail("invalid escape");
  }

  Result<char32_t> unicode_escape() {
    if (eat('{')) {
      uint32_t value = 0;
      size_t digits = 0;
      while (!at_end() && is_hex(peek())) {
        value = value * 16 + static_cast<uint32_t>(hex_value(m_in[m_pos++]));
        if (value > kMaxCodePoint) return fail("invalid Unicode escape");
        ++digits;
      }
      if (!digits || !eat('}')) return fail("invalid Unicode escape");
      return static_cast<char32_t>(value);
    }
    const auto four = [&]() -> std::optional<char32_t> {
      if (m_pos + 4 > m_in.size()) return std::nullopt;
      char32_t value = 0;
      for (size_t i = 0; i < 4; ++i) {
        if (!is_hex(peek(i))) return std::nullopt;
        value = value * 16 + static_cast<char32_t>(hex_value(peek(i)));
      }
      m_pos += 4;
      return value;
    };
    auto unit = four();
    if (!unit) return fail("invalid Unicode escape");
    // A high surrogate followed by an escaped low one is one code point, as in ECMAScript.
    if (*unit >= 0xD800 && *unit <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const size_t saved = m_pos;
      m_pos += 2;
      auto low = four();
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      m_pos = saved;
    }
    return *unit;
  }

  Result<Atom> atom_escape() {
    const char32_t c = peek();
    if (c >= '1' && c <= '9') {
      auto number = read_number();
      if (*number > m_group_count) return fail("invalid backreference");
      return Atom{orbit::format("(?:\\g{{}})", *number), false};
    }
    if (c == 'k') {
      ++m_pos;
      if (!eat('<')) return fail("invalid named reference");
      std::u32string name;
      if (auto r = group_name(name); !r) return r.error();
      auto found = m_group_names.find(name);
      if (found == m_group_names.end()) return fail("invalid named reference");
      return Atom{orbit::format("(?:\\g{{}})", found->second), false};
    }
    ClassValue value;
    auto is_class = class_escape(value);
    if (!is_class) return is_class.error();
    if (*is_class) return class_expression(value);
    auto literal = character_escape(false);
    if (!literal) return literal.error();
    // A lone surrogate can never occur in UTF-8 input.
    if (*literal >= kSurrogateFirst && *literal <= kSurrogateLast) return Atom{kNever, false};
    Atom atom{"", true};
    append_literal(atom.text, *literal);
    return atom;
  }

  // ---- v-mode character classes -------------------------------------------------------

  // The expression that matches what a class value holds, as ECMAScript matches a class:
  // its strings from the longest down, then its single code points, then the empty string.
  Atom class_expression(const ClassValue& value) const {
    const CharSet set = m_ignore_case ? unfold_set(value.set) : value.set;
    const std::string body = class_body(set);
    std::vector<std::u32string> strings;
    bool empty_string = false;
    set.for_each([](char32_t, char32_t) {},
                 [&](const std::u32string& text) {
                   if (text.empty()) {
                     empty_string = true;
                   } else {
                     strings.push_back(text);
                   }
                 });
    if (strings.empty() && !empty_string) return body.empty() ? Atom{kNever, false} : Atom{"[" + body + "]", true};
    std::stable_sort(strings.begin(), strings.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string joined = "(?:";
    bool first = true;
    const auto alternative = [&](const std::string& text) {
      if (!first) joined += "|";
      first = false;
      joined += text;
    };
    for (const auto& text : strings) {
      std::string literal;
      for (char32_t c : text) {
        // A string with a lone surrogate can never match UTF-8 input.
        if (c >= kSurrogateFirst && c <= kSurrogateLast) {
          literal = kNever;
          break;
        }
        append_literal(literal, c);
      }
      alternative(literal);
    }
    if (!body.empty()) alternative("[" + body + "]");
    if (empty_string) alternative("");
    return Atom{joined + ")", false};
  }

  Result<Atom> character_class() {
    ClassValue value;
    if (auto r = class_contents(value); !r) return r.error();
    return class_expression(value);
  }

  // After "[": reads up to and including the closing "]".
  Result<void> class_contents(ClassValue& result) {
    const bool negated = eat('^');
    if (auto r = class_set_expression(result); !r) return r;
    if (negated) {
      if (result.may_contain_strings) return fail("negated character class may contain strings");
      result.set = maybe_complement(result.set, true);
    }
    return {};
  }

  Result<void> class_set_expression(ClassValue& result) {
    if (eat(']')) return {};
    ClassValue first;
    std::optional<char32_t> single;
    if (auto r = class_operand(first, single); !r) return r;
    if ((peek() == '-' && peek(1) == '-') || (peek() == '&' && peek(1) == '&')) {
      // Subtraction (A--B--C keeps what A has and none of B, C) or intersection; the two
      // cannot be mixed at one level.
      const char32_t op = peek();
      result = std::move(first);
      while (peek() == op && peek(1) == op) {
        m_pos += 2;
        if (op == '&' && peek() == '&') return fail("invalid set operation in character class");
        ClassValue operand;
        std::optional<char32_t> ignored;
        if (auto r = class_operand(operand, ignored); !r) return r;
        if (op == '-') {
          result.set.remove_all(operand.set);
        } else {
          result.set.retain_all(operand.set);
          result.may_contain_strings = result.may_contain_strings && operand.may_contain_strings;
        }
      }
      if (!eat(']')) return fail("invalid set operation in character class");
      return {};
    }
    // Union: ranges and operands side by side.
    merge(result, first);
    while (true) {
      if (at_end()) return fail("unterminated character class");
      if (eat(']')) break;
      if ((peek() == '-' && peek(1) == '-') || (peek() == '&' && peek(1) == '&')) {
        return fail("invalid set operation in character class");
      }
      if (peek() == '-' && single) {
        ++m_pos;
        ClassValue ignored;
        std::optional<char32_t> high;
        if (auto r = class_operand(ignored, high); !r) return r;
        if (!high) return fail("invalid character class range");
        if (*high < *single) return fail("range out of order in character class");
        result.set.add_all(maybe_fold(CharSet(*single, *high)));
        single.reset();
        continue;
      }
      ClassValue operand;
      if (auto r = class_operand(operand, single); !r) return r;
      merge(result, operand);
    }
    return {};
  }

  static void merge(ClassValue& into, const ClassValue& from) {
    into.set.add_all(from.set);
    into.may_contain_strings = into.may_contain_strings || from.may_contain_strings;
  }

  // One ClassSetOperand; `single` receives the code point when the operand is one plain
  // character (a possible range start), and is reset otherwise.
  Result<void> class_operand(ClassValue& value, std::optional<char32_t>& single) {
    single.reset();
    if (at_end()) return fail("unterminated character class");
    const char32_t c = peek();
    if (c == '[') {
      ++m_pos;
      if (auto r = enter(); !r) return r;
      auto inner = class_contents(value);
      --m_depth;
      return inner;
    }
    if (c == '\\') {
      ++m_pos;
      if (at_end()) return fail("\"\\\" at end of pattern");
      if (peek() == 'q') {
        ++m_pos;
        if (!eat('{')) return fail("invalid escape \"\\q\"");
        return class_strings(value);
      }
      auto is_class = class_escape(value);
      if (!is_class) return is_class.error();
      if (*is_class) return {};
      auto literal = character_escape(true);
      if (!literal) return literal.error();
      value.set = maybe_fold(CharSet(*literal, *literal));
      single = *literal;
      return {};
    }
    if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
      return fail(orbit::format("\"{}\" must be escaped in a character class", static_cast<char>(c)));
    }
    if (std::u32string_view(U"&!#$%*+,.:;<=>?@^`~").find(c) != std::u32string_view::npos && peek(1) == c) {
      return fail("reserved double punctuator in character class");
    }
    ++m_pos;
    value.set = maybe_fold(CharSet(c, c));
    single = c;
    return {};
  }

  // After "\q{": alternatives of literal strings up to "}". A string of other than one code
  // point makes the class one that may contain strings.
  Result<void> class_strings(ClassValue& value) {
    CharSet strings;
    std::u32string current;
    while (true) {
      if (at_end()) return fail("unterminated \"\\q{\"");
      const char32_t c = m_in[m_pos++];
      if (c == '}' || c == '|') {
        if (current.size() != 1) value.may_contain_strings = true;
        strings.add_string(current);
        current.clear();
        if (c == '}') break;
        continue;
      }
      if (c == '\\') {
        auto literal = character_escape(true);
        if (!literal) return literal.error();
        current.push_back(*literal);
        continue;
      }
      if (std::u32string_view(U"()[]{}/-|").find(c) != std::u32string_view::npos) {
        return fail(orbit::format("\"{}\" must be escaped in a character class", static_cast<char>(c)));
      }
      current.push_back(c);
    }
    value.set = maybe_fold(strings);
    return {};
  }

  static constexpr unsigned kMaxNesting = 250;

  std::u32string m_in;
  bool m_ignore_case = false;
  size_t m_pos = 0;
  unsigned m_depth = 0;
  uint64_t m_group_count = 0;
  uint64_t m_captures_seen = 0;
  // The estimated expanded size of what the current group has written so far.
  uint64_t m_expanded = 0;
  std::map<std::u32string, uint64_t> m_group_names;
  // Bodies of the groups that repetitions call, in the order of their numbers after
  // m_group_count.
  std::vector<std::string> m_subroutines;
};

}  // namespace

int32_t next_code_point(std::string_view text, size_t& pos) {
  const auto scalar = orbit::next_utf8_scalar(text, pos);
  return scalar ? static_cast<int32_t>(*scalar) : -1;
}

bool is_identifier_code_point(char32_t c, bool first) {
  if (c < 0x80) {
    if (is_ascii_letter(c) || c == '$' || c == '_') return true;
    return !first && is_digit(c);
  }
  if (c > kMaxCodePoint || !open_icu(nullptr)) return false;
  const auto code_point = static_cast<UChar32>(c);
  if (first) return icu().u_hasBinaryProperty(code_point, UCHAR_ID_START);
  return c == 0x200C || c == 0x200D || icu().u_hasBinaryProperty(code_point, UCHAR_ID_CONTINUE);
}

Result<std::string> translate_ecma_regexp(std::string_view pattern, bool ignore_case) {
  std::string missing;
  if (!open_icu(&missing)) return make_error(orbit::format("regular expressions are not available: {}", missing));
  std::u32string code_points;
  for (size_t pos = 0; pos < pattern.size();) {
    const int32_t c = next_code_point(pattern, pos);
    if (c < 0) return make_error("invalid regular expression: not UTF-8");
    code_points.push_back(static_cast<char32_t>(c));
  }
  return Translator(std::move(code_points), ignore_case).run();
}

}  // namespace orbit::urlpattern_detail
