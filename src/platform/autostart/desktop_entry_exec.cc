/*
 * Converts between a program path and the Exec value that starts it, in both directions. Two
 * layers of escaping are stacked: quoting of the argument on the inside, the string value's
 * backslash escapes on the outside. Writing therefore quotes first and doubles backslashes last,
 * while reading undoes the string escapes first and unquotes after that. Both directions return
 * nothing when the input breaks a rule, instead of a partial result.
 */
#include "platform/autostart/desktop_entry_exec.h"

namespace tandrel::platform::autostart {
namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Undoes the string value's escapes: \s \n \t \r \\; any other is an error.
std::optional<std::string> unescapedString(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // A backslash at the very end has nothing to escape, so the whole value is refused.
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

bool isQuotedEscape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

std::optional<std::string> desktopEntryExecValue(std::string_view program) {
  if (program.empty()) return std::nullopt;
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '%' || c == '\\' || isControl(c)) return std::nullopt;
    if (isQuotedEscape(c)) quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string value's own escape: each backslash doubled.
  std::string value;
  // For /opt/a$b the quoting above gives "/opt/a\$b", and this pass turns it into "/opt/a\\$b".
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> desktopEntryExecProgram(std::string_view value) {
  auto command = unescapedString(value);
  if (!command) return std::nullopt;
  std::string_view text = *command;
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  std::string program;
  if (text[i] != '"') {
    const std::size_t end = text.find(' ', i);
    program = std::string(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    // These must be quoted to mean themselves.
    if (program.find_first_of("\"\\`$") != std::string::npos) return std::nullopt;
  } else {
    for (++i;; ++i) {
      if (i == text.size()) return std::nullopt;
      if (text[i] == '"') break;
      if (text[i] == '\\') {
        // Within quotes a backslash may stand only before one of the four characters that need it.
        if (++i == text.size() || !isQuotedEscape(text[i])) return std::nullopt;
      }
      program += text[i];
    }
  }
  // Field codes stand for what the launcher fills in; "%%" is a "%".
  std::string literal;
  for (std::size_t k = 0; k < program.size(); ++k) {
    if (program[k] == '%') {
      // Thus a%%b yields a%b, while a single % or a code such as %u refuses the value.
      if (k + 1 < program.size() && program[k + 1] == '%') {
        literal += '%';
        ++k;
        continue;
      }
      return std::nullopt;
    }
    literal += program[k];
  }
  if (literal.empty()) return std::nullopt;
  return literal;
}

}  // namespace tandrel::platform::autostart
