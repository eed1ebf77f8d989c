/*
 * Turns the counts and times of a stopped session into the closing text report. PrintReport goes
 * from the run's timing through PrintChecks, which sets the losses found against the losses the
 * driver told and forms a verdict, to the latencies, what could not be judged, the recording and
 * the input levels. Much of it turns on whether the counter check followed an input: if so, losses
 * are counted frame by frame, otherwise they are estimated from the clock and the sample position.
 * The session is only read here, so its checks must have been finished before.
 */
#include "host/SessionReport.h"

#include "host/DriverInfo.h"

namespace khost {

namespace {

// "inputs 2-13" or "input 4"
std::string InputRange(long first, long last)
{
    return first == last ? "input " + std::to_string(first)
                         : "inputs " + std::to_string(first) + "-" + std::to_string(last);
}

const char* KindText(BreakKind kind)
{
    switch (kind) {
    case BreakKind::CounterSkip:
        return "device counter jumped ahead";
    case BreakKind::CounterBack:
        return "device counter went back";
    case BreakKind::CounterOff:
        return "samples off the device counter for";
    case BreakKind::LoopWrong:
        return "looped audio wrong for";
    }
    // Reached just for a value outside the four kinds above.
    return "";
}

// What the checks found: the device's frames, the looped audio and the
// sample position, the losses found against the losses the driver told,
// the verdict, and the breaks themselves.
void PrintChecks(const Session& s, FILE* out)
{
    const DeviceCounter& k = s.counter;
    const LoopProbe& loop = s.loop;
    // Decides which evidence counts, here and in the verdict: the device counter's figures, or the
    // clock and the sample position in their place.
    const bool counted = k.Followed();
    // The range runs from the first to the last input that carries the counter, and the number is
    // added when some between them do not: inputs 2 to 13 are 12, so with 10 carriers this prints
    // "inputs 2-13 (10 of them)".
    if (counted)
        std::fprintf(out,
                     "  device counter      %s, from input frame %lld: %llu jumps, %llu frames "
                     "lost, %llu stale, %llu off\n",
                     (InputRange(k.FirstInput(), k.LastInput()) +
                      (k.InputCount() == k.LastInput() - k.FirstInput() + 1
                           ? ""
                           : " (" + std::to_string(k.InputCount()) + " of them)"))
                         .c_str(),
                     k.FollowedFrom(),
                     (unsigned long long)k.Breaks(), (unsigned long long)k.LostFrames(),
                     (unsigned long long)k.StaleFrames(), (unsigned long long)k.OffFrames());
    if (s.probe && loop.CheckedFrom() >= 0) {
        const std::string unjudged =
            loop.UnjudgedFrames() ? ", " + std::to_string(loop.UnjudgedFrames()) +
                                        " not judged (looped from skipped positions)"
                                  : "";
        std::fprintf(out,
                     "  looped audio        %ld inputs from input %ld, %lld frames checked from "
                     "%.3f s: %u breaks, %lld frames wrong%s\n",
                     loop.Carriers(), loop.LatencyInput(), loop.CheckedFrames(),
                     double(loop.CheckedFrom()) / s.sampleRate, loop.Breaks(), loop.WrongFrames(),
                     unjudged.c_str());
        std::fprintf(out, "  looped breaks       %u found, %u told by a message\n", loop.Breaks(),
                     loop.ToldBreaks());
    }
    std::fprintf(out, "  position jumps      %u ahead (%.0f frames), %u wrong (stood or went back)\n",
                 s.positionJumps, s.positionSkipped, s.positionErrors);

    // Losses found against losses told.
    const unsigned long long told = (unsigned long long)s.positionSkipped;
    // The sources go by precision: the counter's exact frames first, then the gaps estimated from
    // the clock, and 0 when neither has anything to show.
    if (counted)
        std::fprintf(out, "  losses found        %llu frames in %llu breaks of the device counter\n",
                     (unsigned long long)k.LostFrames(), (unsigned long long)k.Breaks());
    else if (s.clock.LostEvents())
        std::fprintf(out,
                     "  losses found        about %.0f frames in %u gaps against the clock (no "
                     "device counter to count them exactly)\n",
                     s.clock.LostFrames(), s.clock.LostEvents());
    else
        std::fprintf(out, "  losses found        0 frames (no device counter: judged by the clock)\n");
    std::fprintf(out, "  losses told         %llu frames in %u sample-position jumps; %u resync "
                      "requests, %u overloads\n",
                 told, s.positionJumps, s.resyncRequests.load(), s.overloads.load());

    // The verdict: every fault found, in plain words.
    std::string faults;
    // Adds one item to the list and passes over zero counts, so an empty string afterwards means
    // that no fault was found. Two calls may give "256 stale or repeated frames, 1 wrong sample
    // positions".
    auto fault = [&](unsigned long long n, const char* what) {
        if (!n)
            return;
        faults += (faults.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    if (counted) {
        fault(k.UntoldLostFrames(), "lost frames the driver did not tell");
        // If the position told 768 frames and the counter matched 512 of them to real losses, 256
        // were told without being lost. The test keeps the unsigned difference from wrapping when
        // fewer were told than matched.
        fault(told > k.ToldFrames() ? told - k.ToldFrames() : 0,
              "frames the position skipped that were not lost");
        fault(k.StaleFrames(), "stale or repeated frames");
        fault(k.OffFrames(), "frames off the device counter");
    } else {
        // Gaps against the clock are a fault only without the counter. With it they change no
        // verdict and just appear on the clock line further down.
        fault(s.clock.LostEvents(), "gaps against the clock");
    }
    // The difference is unsigned, so it relies on the told breaks being among the breaks found.
    fault(loop.Breaks() - loop.ToldBreaks(), "breaks in the looped audio the driver did not tell");
    fault(s.indexRepeats, "repeated buffer halves");
    fault(s.positionErrors, "wrong sample positions");
    // Losses found: the device counter's (or without it the clock's and the
    // position's), and the looped audio's breaks.
    const bool lost = (counted ? k.LostFrames() > 0 : s.clock.LostEvents() > 0 || s.positionJumps > 0) ||
                      loop.Breaks() > 0;
    const char* verdict = !faults.empty() ? "broken: "
                          : lost          ? "every loss told"
                                          : "clean";
    std::fprintf(out, "  verdict             %s%s\n", verdict, faults.c_str());
    if (s.clock.LostEvents())
        std::fprintf(out, "  clock               %u gaps against the clock losing %.0f frames\n",
                     s.clock.LostEvents(), s.clock.LostFrames());

    const uint64_t total = s.breaks.Total();
    if (total == 0)
        return;
    // The total goes on counting past what the list keeps, so both numbers are printed when they
    // differ.
    const std::vector<Break>& listed = s.breaks.Listed();
    if (listed.size() < total)
        std::fprintf(out, "  breaks              %llu found, the first %llu listed\n",
                     (unsigned long long)total, (unsigned long long)listed.size());
    else
        std::fprintf(out, "  breaks              %llu found\n", (unsigned long long)total);
    for (const Break& b : listed) {
        std::string detail;
        // A skip names its lost frames only when they differ from the size of the jump: 768 frames
        // with 512 lost print "768 frames (512 lost), told". Of the four kinds, just skips and
        // wrong loops are marked as told or not, as the other two are no losses a driver could
        // announce.
        if (b.kind == BreakKind::CounterSkip) {
            if (b.lost != b.frames)
                detail = " (" + std::to_string(b.lost) + " lost)";
            detail += b.told ? ", told" : ", not told";
        } else if (b.kind == BreakKind::LoopWrong) {
            detail = b.told ? ", told" : ", not told";
        }
        if (b.uncertain)
            detail += ", size from the clock";
        std::fprintf(out, "    %9.3f s  switch %-7u input frame %-10lld %s %lld frames%s\n", b.seconds,
                     b.switchNumber, b.inputFrame, KindText(b.kind), b.frames, detail.c_str());
    }
}

// Why the outputs went unchecked, or empty when the looped audio was
// checked: output lost on its way to the device shows only there.
std::string OutputsUnjudged(const Session& s, const HostOptions& options)
{
    // The first reason that applies is the one given, so the order matters. The first four tests
    // cover each way in which Prepare leaves the probe off; the tests of the markers after them
    // can therefore take it that the probe ran.
    if (options.silent)
        return "--silent played nothing on them, so output the device lost or played wrong goes "
               "unseen";
    if (s.outputs == 0)
        return "the driver has none";
    if (s.inputs == 0)
        return "the driver has no inputs to hear them back on";
    if (!options.probe)
        return "--no-probe played no round-trip marker, so what comes back cannot be lined up "
               "with what was played";
    if (s.loop.MarkersSent() == 0)
        return "the run ended before the first marker";
    if (s.loop.MarkersFound() == 0)
        return "none of " + std::to_string(s.loop.MarkersSent()) +
               " markers came back intact on an input (no loopback, or a loop damaged at every "
               "marker)";
    if (s.loop.CheckedFrames() == 0)
        return "the first marker came back too late to check a frame after it";
    // PrintUnjudged takes the empty string to mean that the outputs were judged, and prints
    // nothing about them.
    return std::string();
}

// Everything the checks could not judge, said plainly.
void PrintUnjudged(const Session& s, const HostOptions& options, FILE* out)
{
    auto unjudged = [&](const std::string& what) {
        std::fprintf(out, "  could not judge: %s\n", what.c_str());
    };
    // A driver without inputs is passed over here, since it delivers no device frames to judge.
    if (s.inputs > 0 && !s.counter.Followed())
        unjudged("the device's frames: no input carries the virtual mixer's frame counter, so "
                 "lost audio is estimated from the clock and missed audio inside a buffer goes "
                 "unseen");
    // A counter that repeats every 65536 frames reads the same after 65792 frames as after 256, so
    // beyond one period only the clock can tell the two apart.
    if (s.counter.UncertainBreaks())
        unjudged("the exact size of " + std::to_string(s.counter.UncertainBreaks()) +
                 " breaks after waits longer than the counter's period (65536 frames); their "
                 "sizes are taken from the clock");
    const std::string outputs = OutputsUnjudged(s, options);
    if (!outputs.empty())
        unjudged("the outputs (looped audio) and the round trip: " + outputs);
    // The flag is set by the first position obtained, even one of 0, so this speaks only of a
    // driver that gave none in the whole run.
    if (!s.positionSeen)
        unjudged("the sample position: the driver gave none");
}

} // namespace

std::string Ms(double frames, double rate)
{
    // The rate divides, so it must not be 0; QueryDriver lets no rate below 1000 through.
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f ms", frames * 1000.0 / rate);
    return text;
}

void PrintReport(const Session& s, const HostOptions& options, const RunFacts& r, FILE* out)
{
    const uint32_t switches = s.switches.load();
    const double period = double(s.bufferSize) / s.sampleRate;
    // Runs from the first switch to the last, so a single switch spans nothing and the time spent
    // in start and stop stays out of it.
    const double span = switches > 1 ? s.lastSwitch - s.firstSwitch : 0.0;
    // With the counter, a break it matched to a position jump is already in s.dropOuts: 5 jumps
    // with 3 matched add just 2. The live progress line shows s.dropOuts alone, so this final
    // figure can be larger.
    const bool counted = s.counter.Followed();
    // Each check counts the breaks it finds. Without the device's counter,
    // the sample position's jumps and the clock are all there is to count
    // lost audio by; with it, a jump the position told is one of its breaks.
    const uint32_t dropOuts =
        s.dropOuts.load() + (counted ? s.positionJumps - uint32_t(s.counter.ToldBreaks())
                                     : s.positionJumps + s.clock.LostEvents());

    std::fprintf(out, "\nReport\n");
    // Elapsed reaches from the call of start to the return of stop, so it includes the time the
    // driver takes for both.
    std::fprintf(out, "  elapsed             %.3f s (start took %.0f ms)%s\n", r.stopped - r.startCall,
                 (r.started - r.startCall) * 1000.0, r.interrupted ? ", interrupted" : "");
    std::fprintf(out, "  buffer switches     %u\n", switches);
    // One more switch than there are periods between them: a span of 1.000 s at a 10 ms period
    // expects 101 switches.
    std::fprintf(out, "  expected switches   %.1f from the clock over %.3f s since the first\n",
                 switches ? span / period + 1.0 : 0.0, span);
    // With one switch there is no interval, and the mean would divide by zero.
    if (switches > 1)
        std::fprintf(out, "  switch interval     mean %.3f ms, worst %.3f ms (buffer %.3f ms)\n",
                     span / (switches - 1) * 1000.0, s.worstInterval * 1000.0, period * 1000.0);
    // The flags are gathered with OR over the switches whose time info held a valid position, so a
    // bit set once stays set. The text stays empty when there were none.
    char flags[40] = "";
    if (s.timeInfoFlags)
        std::snprintf(flags, sizeof(flags), ", time-info flags 0x%lx", s.timeInfoFlags);
    std::fprintf(out, "  callbacks           %u time-info, %u plain%s\n", s.timeInfoCalls.load(),
                 s.plainCalls.load(), flags);
    std::fprintf(out, "  sample position     %.0f frames = %.3f s of audio in %.3f s running\n",
                 s.position, s.position / s.sampleRate, r.stopped - r.started);
    std::fprintf(out, "  drop-outs           %u\n", dropOuts);
    PrintChecks(s, out);
    if (s.loop.Breaks())
        std::fprintf(out, "  first loop break    at input frame %lld (%.3f s)\n", s.loop.FirstBreakFrame(),
                     double(s.loop.FirstBreakFrame()) / s.sampleRate);
    if (s.badIndexes.load())
        std::fprintf(out, "  invalid buffer index %u times\n", s.badIndexes.load());
    if (s.resetRequests.load() || s.overloads.load() || s.resyncRequests.load() ||
        s.latencyChanges.load())
        std::fprintf(out,
                     "  driver messages     %u reset requests, %u resync requests, %u overloads, "
                     "%u latency changes\n",
                     s.resetRequests.load(), s.resyncRequests.load(), s.overloads.load(),
                     s.latencyChanges.load());
    // This is the driver's own statement, asked for before the start; the round trip measured
    // through the loop is printed after it for comparison.
    if (r.latencyError == ASE_OK)
        std::fprintf(out,
                     "  reported latency    input %ld + output %ld = %ld frames (%s)\n",
                     r.inLatency, r.outLatency, r.inLatency + r.outLatency,
                     Ms(double(r.inLatency + r.outLatency), s.sampleRate).c_str());
    else
        std::fprintf(out, "  reported latency    getLatencies answers %s\n",
                     ErrorCodeText(r.latencyError).c_str());
    // Prepare clears the flag when the run is silent or lacks inputs or outputs, so those runs get
    // no line here and PrintUnjudged gives the reason.
    if (s.probe) {
        if (s.loop.MarkersFound() > 0) {
            std::fprintf(out,
                         "  round-trip latency  %lld frames (%s) measured on input %ld; %lld of "
                         "%lld markers came back, %lld to %lld frames\n",
                         s.loop.FirstLatency(), Ms(double(s.loop.FirstLatency()), s.sampleRate).c_str(),
                         s.loop.LatencyInput(), s.loop.MarkersFound(), s.loop.MarkersSent(), s.loop.MinLatency(),
                         s.loop.MaxLatency());
            std::fprintf(out, "  round-trip changes  %u (last %lld frames)\n", s.loop.LatencyChanges(),
                         s.loop.LastLatency());
        } else if (s.loop.MarkersSent() == 0) {
            std::fprintf(out, "  round-trip latency  not measured: the run ended before the first "
                              "marker\n");
        } else {
            std::fprintf(out,
                         "  round-trip latency  not measured: none of %lld markers came back on "
                         "an input (no loopback)\n",
                         s.loop.MarkersSent());
        }
    }
    PrintUnjudged(s, options, out);
    if (options.silent)
        std::fprintf(out, "  outputs             silent on %ld outputs\n", s.outputs);
    else if (s.outputs > 0)
        std::fprintf(out, "  outputs             %g Hz tone at -12 dBFS on %ld outputs%s\n",
                     ToneHz(options), s.outputs, s.probe ? ", a marker each second" : "");
    // panelReturned stays 0 if the panel's thread could not be started. Stream joins that thread
    // before the report, so both values are final here. A return at or after the call of stop is
    // taken as the panel being closed by it.
    if (options.panel && r.panelReturned > 0)
        std::fprintf(out, "  control panel       controlPanel answered %s %.2f s after start%s\n",
                     ErrorCodeText(r.panelResult).c_str(), r.panelReturned - r.started,
                     r.panelReturned >= r.stopCalled ? " (closed by stop)" : "");
    if (s.recording) {
        std::fprintf(out, "  recording           %s: %ld channels, %llu frames, 32-bit PCM\n",
                     options.recordPath.c_str(), s.inputs, (unsigned long long)r.recordedFrames);
        if (s.recordOverruns.load())
            std::fprintf(out, "  recording gaps      %u buffers dropped (disk too slow)\n",
                         s.recordOverruns.load());
    }
    std::fprintf(out, "  input levels        peak / RMS dBFS\n");
    // QueryDriver sized the names and Prepare the levels, both to s.inputs, so one index serves
    // for both.
    for (long c = 0; c < s.inputs; ++c)
        std::fprintf(out, "    %-3ld %-18s %6s  %6s\n", c, r.inputNames[size_t(c)].c_str(),
                     FormatDb(s.levels[size_t(c)].PeakDb()).c_str(),
                     FormatDb(s.levels[size_t(c)].RmsDb()).c_str());
}

} // namespace khost
