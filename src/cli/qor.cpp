// qor: compresses HTML pages from a terminal with the same run as the window.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "compress.h"
#include "console_window.h"

namespace {

constexpr int kAllCompressed = 0;
constexpr int kRefused = 1;
constexpr int kError = 2;

constexpr const char* kUsage =
    "Usage: qor [options] FILE...\n"
    "Shrinks each HTML page FILE into one line behind the marker <!--QOR-->, in place,\n"
    "after keeping a copy of it in the backup folder.\n"
    "\n"
    "  -o, --output PATH     write the compressed page to PATH instead (one FILE only)\n"
    "  -n, --dry-run         compress in memory and report; write no file, keep no backup\n"
    "      --backup-dir DIR  keep backups in DIR (default: $XDG_DATA_HOME/tarvik/Backup,\n"
    "                        that is ~/.local/share/tarvik/Backup)\n"
    "  -q, --quiet           print no line per page\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the version and exit\n"
    "\n"
    "A FILE of - reads standard input and writes standard output, keeping no backup.\n"
    "Exit status: 0 every page compressed, 1 a page was refused or empty, 2 an error.\n";

struct Arguments {
  std::vector<std::string> files;
  std::optional<std::string> output;
  std::optional<std::string> backup_folder;
  bool dry_run = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

struct UsageError {
  std::string message;
};

// Takes the value of an option: "--output=x", "--output x", "-ox" or "-o x".
std::string OptionValue(const std::vector<std::string>& args, std::size_t& i, std::size_t at,
                        const std::string& option) {
  const std::string& arg = args[i];
  if (at < arg.size()) return arg.substr(arg[at] == '=' ? at + 1 : at);
  if (i + 1 >= args.size()) throw UsageError{"option " + option + " needs a value"};
  return args[++i];
}

Arguments Parse(const std::vector<std::string>& args) {
  Arguments parsed;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_end || arg == "-" || !arg.starts_with('-')) {
      parsed.files.push_back(arg);
    } else if (arg == "--") {
      options_end = true;
    } else if (arg.starts_with("--")) {
      const std::string name = arg.substr(0, arg.find('='));
      const bool has_value = name.size() != arg.size();
      if (name == "--output") {
        parsed.output = OptionValue(args, i, name.size(), name);
      } else if (name == "--backup-dir") {
        parsed.backup_folder = OptionValue(args, i, name.size(), name);
      } else if (has_value) {
        throw UsageError{"option " + name + " takes no value"};
      } else if (name == "--dry-run") {
        parsed.dry_run = true;
      } else if (name == "--quiet") {
        parsed.quiet = true;
      } else if (name == "--help") {
        parsed.help = true;
      } else if (name == "--version") {
        parsed.version = true;
      } else {
        throw UsageError{"unknown option " + arg};
      }
    } else {
      for (std::size_t at = 1; at < arg.size(); ++at) {
        const char flag = arg[at];
        if (flag == 'o') {
          parsed.output = OptionValue(args, i, at + 1, "-o");
          break;
        } else if (flag == 'n') {
          parsed.dry_run = true;
        } else if (flag == 'q') {
          parsed.quiet = true;
        } else if (flag == 'h') {
          parsed.help = true;
        } else {
          throw UsageError{std::string("unknown option -") + flag};
        }
      }
    }
  }
  if (parsed.help || parsed.version) return parsed;
  if (parsed.files.empty()) throw UsageError{"no FILE given"};
  if (parsed.output.has_value() && parsed.files.size() > 1) {
    throw UsageError{"--output takes one FILE only"};
  }
  if (parsed.output.has_value() && parsed.output->empty()) {
    throw UsageError{"--output needs a file name"};
  }
  return parsed;
}

// Why `file` cannot be compressed as a page, or nullptr when it is a regular file.
const char* WhyNoPage(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return std::strerror(errno);
  return S_ISREG(st.st_mode) ? nullptr : "Not a regular file";
}

// Compresses one page and returns its exit status.
int CompressPage(const Arguments& arguments, const std::string& file) {
  using namespace tarvik;
  const bool from_input = file == "-";
  RunOptions options;
  options.backup_folder = arguments.backup_folder.value_or(DefaultBackupFolder());
  options.dry_run = arguments.dry_run;
  options.read_standard_input = from_input;
  options.write_standard_output = from_input && !arguments.output.has_value();
  const std::string output = arguments.output.value_or(file);

  ConsoleWindow window;
  window.BeginPage(file);
  LineBuffer memo1;
  CompressionRun run(window, memo1, options);
  try {
    if (from_input) {
      run.Button1Click(file, output);
    } else if (const char* reason = WhyNoPage(file)) {
      std::cerr << "qor: " << file << ": " << reason << '\n';
      return kError;
    } else {
      run.Image1Click(file, output);
    }
  } catch (const std::exception& error) {
    std::cerr << "qor: " << error.what() << '\n';
    return kError;
  }
  if (!window.compressed()) return kRefused;
  if (!arguments.quiet) {
    // Standard output carries the page itself when it is written there.
    (options.write_standard_output ? std::cerr : std::cout) << window.StatisticsLine() << '\n';
  }
  return kAllCompressed;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  Arguments arguments;
  try {
    arguments = Parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "qor: " << error.message << "\n\n" << kUsage;
    return kError;
  }
  if (arguments.help) {
    std::cout << kUsage;
    return 0;
  }
  if (arguments.version) {
    std::cout << "qor 1.0\n";
    return 0;
  }
  int status = kAllCompressed;
  for (const std::string& file : arguments.files) {
    status = std::max(status, CompressPage(arguments, file));
  }
  return status;
}
