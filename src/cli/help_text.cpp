/*
 * Supplies the width of --help and the text above and below its options. help_width turns the
 * terminal's columns into a layout width, which help_footer then uses throughout: example commands
 * go through add_command, their notes and the closing paragraphs through wrap_words. The wording
 * lives in the EXAMPLES and PARAGRAPHS tables, so a new entry there needs no new code.
 */
#include "cli/help_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/version.h"
#include "cli/help_format.h"
#include "cli/options.h"

namespace morv::cli {
namespace {

// std::clamp in help_width requires MIN_WIDTH not to exceed MAX_WIDTH.
constexpr std::size_t MIN_WIDTH = 60;
constexpr std::size_t MAX_WIDTH = 100;
constexpr std::size_t OFF_TERMINAL_WIDTH = 80;

// An example: the command as typed, and what it shows (may be empty).
struct Example {
  const char* command;
  const char* note;
};

const Example EXAMPLES[] = {
    {"morv-upload products.csv --user you@example.com", "asks for the password"},
    {"morv-upload products.csv --check", "lists every fault; asks and sends nothing"},
    {"MORV_TOKEN=T morv-upload products.csv -j 8", "eight products in flight at once"},
    {"morv-upload products.csv --keep-going --report r.csv --failed-rows retry.csv", ""},
    {"morv-upload products.csv --if-log-exists continue --latin1 yes --strict",
     "answers every question in advance; status 3 when a row was not created"},
    {"morv-upload export.csv --delimiter ';'", "a \";\" file whose header holds a \",\""},
    {"morv-upload export.csv --column Artikelnummer=sku --column Bezeichnung=name", ""},
    {"morv-upload prices.csv --existing update --missing skip --decimal-comma price",
     "updates the prices of the products the service has, \"12,50\" sent as 12.50"},
    {"morv-upload products.csv --profile shop --report - --quiet | jq .outcome", ""},
    {"morv-upload --export catalogue.csv --profile shop",
     "every product in a file to edit and load back, or to keep"},
};

// Each entry is one paragraph made of adjacent literals that the language joins; the comma ends
// it, and leaving one out would merge two paragraphs.
const char* const PARAGRAPHS[] = {
    "Profiles: [profiles.NAME] tables in $XDG_CONFIG_HOME/morv-upload/config.toml (default "
    "~/.config/morv-upload/config.toml); see man morv-upload.",
    "Environment: MORV_TOKEN (when neither --token nor --user is given), MORV_PASSWORD (in place "
    "of --password), NO_COLOR, TERM=dumb.",
    "Company networks: https_proxy, http_proxy, all_proxy and no_proxy are read as curl reads "
    "them (a loopback service is never proxied; --verbose names the proxy); SSL_CERT_FILE stands "
    "in for --cacert.",
    "Exit status: 0 done, 1 refused or failed, 2 usage error, 3 with --strict a row was not "
    "created, 130/143 interrupted.",
};

constexpr std::size_t COMMAND_INDENT = 2;
// Indents the notes and also a command's continued lines, so both stand in the same column.
constexpr std::size_t NOTE_INDENT = 6;

// `command` indented, broken at blanks into lines that end in " \" where it goes on; an option
// stays on the line of its value.
void add_command(std::string& out, const std::string& command, std::size_t width) {
  if (COMMAND_INDENT + command.size() <= width) {
    out += std::string(COMMAND_INDENT, ' ') + command + '\n';
    return;
  }
  std::vector<std::string> pieces;
  // At width 1 no two words fit together, so wrap_words returns one word per line. Quotes mean
  // nothing to it: a quoted value holding a blank would be split.
  for (const std::string& word : wrap_words(command, 1)) {
    // A word joins the piece before it when that piece is an option still without a value, which
    // its lack of a blank shows. "--report -" becomes one piece since a lone "-" is a value, while
    // in "--quiet | jq" the "|" starts its own.
    const bool value = !pieces.empty() && pieces.back()[0] == '-' &&
                       pieces.back().find(' ') == std::string::npos &&
                       (word[0] != '-' || word == "-") && word != "|";
    if (value) {
      pieces.back() += ' ' + word;
    } else {
      pieces.push_back(word);
    }
  }
  std::string line(COMMAND_INDENT, ' ');
  for (const std::string& piece : pieces) {
    // Only the opening line can be this short, as a continued one starts with NOTE_INDENT blanks
    // and a piece. The first piece is thus never preceded by a break.
    const bool first = line.size() == COMMAND_INDENT;
    // Room for the piece and, after it, " \".
    if (!first && line.size() + 1 + piece.size() + 2 > width) {
      out += line + " \\\n";
      line = std::string(NOTE_INDENT, ' ') + piece;
      continue;
    }
    line += (first ? "" : " ") + piece;
  }
  out += line + '\n';
}

}  // namespace

std::size_t help_width(int terminal_columns) {
  // Tested before the cast, which would turn a negative count into a huge one and give MAX_WIDTH.
  if (terminal_columns <= 0) return OFF_TERMINAL_WIDTH;
  return std::clamp(static_cast<std::size_t>(terminal_columns), MIN_WIDTH, MAX_WIDTH);
}

std::string help_description() {
  return fmt::format(
      "Morv product uploader {}\n"
      "Creates products from a CSV file on the Morv product service's server.\n"
      "(default server: {})\n"
      "Developer documentation and support: https://developer.morv.example/\n",
      base::version(), DEFAULT_SERVER);
}

std::string help_footer(std::size_t width) {
  std::string out = "\nExamples:\n";
  for (const Example& example : EXAMPLES) {
    add_command(out, example.command, width);
    // wrap_words gives one empty line for an empty note, which would print as a line of blanks.
    if (*example.note == '\0') continue;
    for (const std::string& line : wrap_words(example.note, width - NOTE_INDENT)) {
      out += std::string(NOTE_INDENT, ' ') + line + '\n';
    }
  }
  out += '\n';
  for (const char* paragraph : PARAGRAPHS) {
    for (const std::string& line : wrap_words(paragraph, width)) out += line + '\n';
  }
  return out;
}

}  // namespace morv::cli
