#include "common/error.h"

#include <vector>

namespace torvex {

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

namespace {

// Writes `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char ch : text) {
    out += ch;
    if (ch == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message_;
  std::vector<const Error*> causes;
  for (const Error* c = cause(); c; c = c->cause()) causes.push_back(c);
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes[0]->message(), 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i]->message(), 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace torvex
