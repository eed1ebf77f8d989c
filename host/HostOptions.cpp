#include "host/HostOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "host/DriverRegistry.h"

namespace khost {

namespace {

// Accepts text only if strtod consumes all of it and the result lies in low..high, both included:
// "5s" fails because parsing stops at the "s". On failure value keeps what it had, so a default
// survives.
bool ParseNumber(const std::string& text, double low, double high, double& value)
{
    if (text.empty())
        return false;
    // strtod sets errno on a range error but never clears it, so a stale value would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan". A NaN compares false with both limits and would slip
    // through the range test, hence isfinite.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < low ||
        v > high)
        return false;
    value = v;
    return true;
}

// Whole numbers go through the same double parser, so "1e3" gives 1000 while "2.5" fails the floor
// test. The range is checked before the cast, which therefore cannot overflow as long as low and
// high are longs that a double holds exactly.
bool ParseWhole(const std::string& text, long low, long high, long& value)
{
    double v = 0;
    if (!ParseNumber(text, double(low), double(high), v) || v != std::floor(v))
        return false;
    value = long(v);
    return true;
}

} // namespace

const char* UsageText()
{
    return "Usage: kelvane-host COMMAND [DRIVER] [OPTIONS]\n"
           "\n"
           "Commands:\n"
           "  list                 the installed ASIO drivers that hosts of this tool's bitness\n"
           "                       see (its registry view), their CLSID and DLL, and whether\n"
           "                       each one loads\n"
           "  list --all           the drivers of both registry views (32-bit and 64-bit\n"
           "                       hosts), flagging a DLL of the wrong bitness for its view\n"
           "  info [DRIVER]        everything the driver answers: name, version, init and its\n"
           "                       message, channels, latencies, buffer sizes, rates, clocks,\n"
           "                       optional capabilities\n"
           "  run [DRIVER]         a streaming session as a recording program runs it, with a\n"
           "                       progress line and a closing report; it plays a tone and\n"
           "                       a marker a second on the outputs and, where the device\n"
           "                       loops them back, checks every frame that comes back\n"
           "  probe [DRIVER]       a field report of the mixer as this PC's audio stack\n"
           "                       answers it, made by the driver DLL itself; printed and\n"
           "                       written to a file to send (--output FILE, default\n"
           "                       kelvane-probe.txt)\n"
           "\n"
           "DRIVER is the name shown by 'list' (or a unique beginning of it); without it the\n"
           "Kelvane Pro driver is used.\n"
           "\n"
           "Options:\n"
           "  --dll PATH           load this driver DLL directly (as COM would), without the\n"
           "                       registry; works before the driver is registered\n"
           "  --clsid {GUID}       the class to create from --dll (default: the Kelvane Pro\n"
           "                       driver's)\n"
           "  --seconds N          length of the run (default 5)\n"
           "  --buffer FRAMES      buffer size (default: the driver's preferred size)\n"
           "  --record FILE.wav    write all inputs to one multichannel WAV file (32-bit PCM)\n"
           "  --tone HZ            the sine every output plays (default 997 Hz, -12 dBFS);\n"
           "                       the looped audio is checked against it frame by frame\n"
           "  --silent             play nothing on the outputs (no tone, no marker); the\n"
           "                       report then says the outputs were not judged\n"
           "  --slow-callback MS   spend MS milliseconds in each buffer switch, to provoke\n"
           "                       drop-outs\n"
           "  --list-breaks N      list the first N breaks found in the report (default 20)\n"
           "  --output FILE        probe: the report file (default kelvane-probe.txt)\n"
           "  --panel              open the driver's control panel during the run\n"
           "  --no-time-info       ask for plain buffer switches instead of time-info mode\n"
           "  --no-probe           do not play the round-trip latency marker (a click per\n"
           "                       second on the outputs); without it neither the round trip\n"
           "                       nor the looped audio can be judged\n"
           "  --help               this text\n"
           "\n"
           "Ctrl+C ends a run early; the recording and the report are still finished.\n"
           "\n"
           "Exit codes: 0 success, 1 bad command line, 2 driver not found or not loadable,\n"
           "3 driver init failed, 4 driver refused a call or a host-side error, 5 the stream\n"
           "stalled during the run.\n";
}

bool ParseOptions(const std::vector<std::string>& args, HostOptions& options, std::string& error)
{
    options = HostOptions();
    options.clsid = kKelvaneClsid;
    bool clsidGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h" || a == "/?") {
            options.command = Command::Help;
            return true;
        } else if (a == "--dll") {
            if (!value(options.dllPath))
                return false;
        } else if (a == "--clsid") {
            if (!value(v))
                return false;
            if (!ParseClsid(v, options.clsid)) {
                error = "--clsid needs a class ID like {82D03492-9644-4559-9C3C-30D890302294}";
                return false;
            }
            clsidGiven = true;
        } else if (a == "--seconds") {
            if (!value(v))
                return false;
            if (!ParseNumber(v, 0.1, 86400.0, options.seconds)) {
                error = "--seconds needs a duration from 0.1 to 86400";
                return false;
            }
        } else if (a == "--buffer") {
            if (!value(v))
                return false;
            if (!ParseWhole(v, 1, 65536, options.bufferFrames)) {
                error = "--buffer needs a frame count from 1 to 65536";
                return false;
            }
        } else if (a == "--record") {
            if (!value(options.recordPath))
                return false;
        } else if (a == "--tone") {
            if (!value(v))
                return false;
            if (!ParseNumber(v, 1.0, 96000.0, options.toneHz)) {
                error = "--tone needs a frequency in Hz (1 to 96000)";
                return false;
            }
        } else if (a == "--silent") {
            options.silent = true;
        } else if (a == "--slow-callback") {
            long ms = 0;
            if (!value(v))
                return false;
            if (!ParseWhole(v, 0, 10000, ms)) {
                error = "--slow-callback needs milliseconds from 0 to 10000";
                return false;
            }
            options.slowCallbackMs = unsigned(ms);
        } else if (a == "--list-breaks") {
            long n = 0;
            if (!value(v))
                return false;
            if (!ParseWhole(v, 0, 1000000, n)) {
                error = "--list-breaks needs a count from 0 to 1000000";
                return false;
            }
            options.listBreaks = size_t(n);
        } else if (a == "--panel") {
            options.panel = true;
        } else if (a == "--time-info") {
            options.timeInfo = true;
        } else if (a == "--no-time-info") {
            options.timeInfo = false;
        } else if (a == "--no-probe") {
            options.probe = false;
        } else if (a == "--all") {
            options.allViews = true;
        } else if (a == "--output") {
            if (!value(options.outputPath))
                return false;
            if (options.outputPath.empty()) {
                error = "--output needs a file name";
                return false;
            }
        } else if (a == "--report") {
            options.report = true;
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (options.command == Command::None) {
            if (a == "list")
                options.command = Command::List;
            else if (a == "info")
                options.command = Command::Info;
            else if (a == "run")
                options.command = Command::Run;
            else if (a == "diagnose")
                options.command = Command::Diagnose;
            else if (a == "probe")
                options.command = Command::Probe;
            else if (a == "help")
                options.command = Command::Help;
            else {
                error = "unknown command '" + a + "'";
                return false;
            }
        } else if (options.command != Command::List && options.driverName.empty()) {
            options.driverName = a;
        } else {
            error = "unexpected argument '" + a + "'";
            return false;
        }
    }
    if (options.command == Command::None) {
        error = "no command given";
        return false;
    }
    if (!options.dllPath.empty() && !options.driverName.empty()) {
        error = "give either a DRIVER name or --dll, not both";
        return false;
    }
    if (clsidGiven && options.dllPath.empty()) {
        error = "--clsid applies only with --dll";
        return false;
    }
    if (options.command == Command::List && !options.dllPath.empty()) {
        error = "list reads the registry; --dll does not apply";
        return false;
    }
    if (options.allViews && options.command != Command::List) {
        error = "--all applies only to list";
        return false;
    }
    if (options.report && options.command != Command::Diagnose) {
        error = "--report applies only to diagnose";
        return false;
    }
    if (!options.outputPath.empty() && options.command != Command::Diagnose &&
        options.command != Command::Probe) {
        error = "--output applies only to diagnose and probe";
        return false;
    }
    if (options.silent && options.toneHz > 0) {
        error = "give either --tone or --silent, not both";
        return false;
    }
    if (options.report && !options.outputPath.empty()) {
        error = "give either --output or --report, not both";
        return false;
    }
    return true;
}

} // namespace khost
