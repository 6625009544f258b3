/*
 * Turns the command line into a run of the service and its result into an exit code. Error
 * reporting is set up first, so that later failures can be reported. The arguments are then
 * rewritten into the form CLI11 expects and parsed, and the `run` command hands the service
 * wrapper a factory that loads the configuration and makes the runner. Parse errors and an error
 * from the wrapper end in one exit path with code 1, while an unknown command gives 3.
 */
#include "cmd/varnel/varnel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "util/logging/slog.h"
#include "util/sentry/sentry.h"
#include "util/version.h"

namespace varnel::cmd::varnel {

#ifndef VARNEL_SENTRY_DSN_DEFAULT
// A value defined by the build takes precedence over this one.
#define VARNEL_SENTRY_DSN_DEFAULT ""
#endif
const std::string_view sentryDSNDefault = VARNEL_SENTRY_DSN_DEFAULT;

namespace {

using namespace std::chrono_literals;

// The platform's public web domain, named in the usage line.
constexpr std::string_view kPlatformDomain = "trelvo.com";

// Names are stored without dashes; takesValue makes Normalize move the following argument along
// with the flag.
struct FlagSpec {
  std::string_view name;
  bool takesValue;
};

constexpr FlagSpec kAppFlags[] = {{"help", false}, {"h", false}, {"version", false}, {"v", false}};
constexpr FlagSpec kRunFlags[] = {
    {"config", true}, {"c", true}, {"workingDirectory", true}, {"help", false}, {"h", false}};

// The match is exact and case-sensitive; the result points into the table passed in, or is null
// for an unknown name.
template <size_t N>
const FlagSpec* FindFlag(const FlagSpec (&flags)[N], std::string_view name) {
  for (const auto& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// When unknownCommand is set, args is incomplete and must not be parsed.
struct Normalized {
  std::vector<std::string> args;
  std::optional<std::string> unknownCommand;
};

// Flags are taken with one dash or two ("-config x", "--config=x",
// "-c x", "-c=x"), as operators write them; the parser wants long names
// with two dashes and short ones with one. A first argument that is not a
// flag and not a command is an unknown command, unless a flag before it
// already decides the outcome (help, version, or a usage error).
Normalized Normalize(const std::vector<std::string>& args) {
  Normalized n;
  bool inRun = false;
  bool commandDecided = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The separator and everything after it go to the parser untouched.
    if (a == "--") {
      n.args.insert(n.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      const std::string body = a.substr(a[1] == '-' ? 2 : 1);
      const size_t eq = body.find('=');
      const std::string name = body.substr(0, eq);
      const FlagSpec* spec = inRun ? FindFlag(kRunFlags, name) : FindFlag(kAppFlags, name);
      // With "-c x run", -c is no flag before the command, yet it sets this, so x is left to the
      // parser instead of being taken for an unknown command.
      if (!inRun) commandDecided = true;
      if (spec == nullptr || name.empty()) {
        n.args.push_back(a);
        continue;
      }
      // "-config=x" becomes "--config=x", whereas "-c=x" is split into "-c" and "x".
      if (name.size() > 1) {
        n.args.push_back("--" + body);
      } else {
        n.args.push_back("-" + name);
        if (eq != std::string::npos) n.args.push_back(body.substr(eq + 1));
      }
      // The value is copied unexamined, so one that starts with a dash or reads "run" is not taken
      // for a flag or command. A missing value is left for the parser to reject.
      if (spec->takesValue && eq == std::string::npos && i + 1 < args.size()) n.args.push_back(args[++i]);
      continue;
    }
    if (!inRun && a == "run") {
      inRun = true;
    } else if (!inRun && !commandDecided) {
      n.unknownCommand = a;
      return n;
    }
    n.args.push_back(a);
  }
  return n;
}

void InitErrorReporting(const Program& program) {
  util::sentry::ClientOptions options;
  const char* dsn = std::getenv("SENTRY_DSN");
  // A set variable wins even when it is empty.
  options.Dsn = dsn != nullptr ? std::string(dsn) : program.dsnDefault;
  const char* debug = std::getenv("SENTRY_DEBUG");
  options.Debug = debug != nullptr && std::strcmp(debug, "true") == 0;
  options.AttachStacktrace = true;
  options.Release = fmt::format("{}@{}", programName, kVersion);
  options.Environment = std::string(sentryEnvironment);
  options.clock = program.clock;
  util::sentry::Init(std::move(options));
}

// _Exit runs no destructors or exit handlers, so buffered output has to be flushed by hand first.
// With an exit hook the call can return, and ExitPath then passes its code back.
void EndProcess(const Program& program, int code) {
  if (program.exit) {
    program.exit(code);
    return;
  }
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// Logs the error, reports it, waits at most a second for the report and
// ends the process.
int ExitPath(const Error& err, const Program& program) {
  util::logging::LogError("exit", {{"error", err}});
  util::sentry::CaptureException(err);
  util::sentry::Flush(1s);
  EndProcess(program, 1);
  return 1;
}

}  // namespace

int Main(const std::vector<std::string>& args, const Program& program) {
  try {
    InitErrorReporting(program);
  } catch (const Error& e) {
    util::logging::StandardPrint("sentry.Init: " + e.Text());
    return 1;
  }
  std::ostream& out = program.out != nullptr ? *program.out : std::cout;

  Normalized normalized = Normalize(args);
  if (normalized.unknownCommand) {
    util::logging::WriteStandardError(fmt::format("No help topic for '{}'\n", *normalized.unknownCommand));
    return 3;
  }

  CLI::App app(fmt::format("trelvo Varnel - HL7 interface for {}", kPlatformDomain), std::string(programName));
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag("-v,--version", fmt::format("trelvo Varnel version {}", kVersion), "print the version");
  // Zero subcommands are allowed so that a bare call gets as far as printing the help.
  app.require_subcommand(0, 1);
  // Used only when neither --config nor VARNEL_CONFIG gives a path.
  std::string configPath = "varnel.toml";
  std::string workingDirectory;
  CLI::App* run = app.add_subcommand("run", "runs the varnel");
  run->add_option("-c,--config", configPath, "Reads the configuration from FILE")
      ->envname("VARNEL_CONFIG")
      ->type_name("FILE")
      ->capture_default_str();
  run->add_option("--workingDirectory", workingDirectory, "the current working directory");

  // CLI11 takes arguments from the back of the vector, so they must be passed in reverse.
  std::vector<std::string> reversed(normalized.args.rbegin(), normalized.args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for help and version, with exit code 0; app.exit then writes their text to
    // out.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      std::ostringstream err;
      app.exit(e, out, err);
      return 0;
    }
    return ExitPath(Error(e.what()), program);
  }
  if (!run->parsed()) {
    out << app.help();
    return 0;
  }

  servicewrapper::ServiceWrapper wrapper;
  ErrorPtr err =
      wrapper.Run(util::Context::Background(), run->get_name(), [&]() -> std::shared_ptr<servicewrapper::AsyncRunner> {
        // Must come before LoadFile, because a relative path such as the default varnel.toml is
        // resolved against the new directory.
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
          throw errors::Errorf("chdir {}: {}", workingDirectory, errors::ErrnoText(errno));
        }
        std::shared_ptr<const config::Config> configuration = config::LoadFile(configPath);
        if (!program.newRunner) throw Error("varnel: this build cannot create the runner");
        auto runner = program.newRunner(kVersion, configuration);
        // The runner has set up logging.
        configuration->LogLoadWarnings();
        return runner;
      });
  if (err == nullptr) return 0;
  return ExitPath(*err, program);
}

}  // namespace varnel::cmd::varnel
