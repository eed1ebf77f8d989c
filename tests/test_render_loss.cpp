// The render side's loss accounts, step by step: which positions count as
// lost, in how many drop-outs, and when the host is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stream/RenderLoss.h"

namespace {

// Plays short scripted runs against CRenderLossBook and compares the loss it reports at every step
// with the one expected. Follow takes a case's events in order on one fresh book, so what a step
// must find depends on the steps before it. The packet counts expected rest on this size: 100 lost
// frames span two packets of 64.
constexpr ULONG kPacket = 64;

// One step of a run as the book sees it, and what it must find.
enum class Step { Unplayed, Settle, SettleSkip, Skipped, CleanPacket };
// For Unplayed and Skipped `from` is handed to the book. Settle is given only `to`, so there
// `from` is just the position at which the loss is expected to begin.
struct Event {
    Step step;
    LONGLONG from, to;   // positions (Settle: to the end `to`, losing from `from`)
    ULONGLONG answered;  // Unplayed: answers exist before this position
    ULONGLONG lostFrames;
    // Packets this step adds, not the episode's total: losses of 40, 20 and 40 frames sum to 40,
    // 60 and 100, which take 1, 1 and 2 packets, so the steps expect 1, 0 and 1.
    unsigned packets;
    bool tell;
};

struct Case {
    const char* name;
    std::vector<Event> events;
};

void Follow(const Case& c)
{
    CRenderLossBook book(kPacket);
    // Nothing before 1000 can be lost: 900 to 1010 gives 10 frames.
    book.BecomeAudible(1000);
    int n = 0;
    for (const Event& e : c.events) {
        SCOPED_TRACE(testing::Message() << c.name << ", step " << n++);
        // Skipped and CleanPacket return no loss, so their events are compared with this default
        // and must expect 0, 0 and false.
        CRenderLossBook::Loss loss;
        switch (e.step) {
        case Step::Unplayed:
            book.BeginPacket();
            loss = book.Unplayed(e.from, e.to, e.answered);
            book.EndPacket();
            break;
        case Step::Settle:
            loss = book.Settle(static_cast<ULONGLONG>(e.to), true);
            break;
        case Step::SettleSkip:
            loss = book.Settle(static_cast<ULONGLONG>(e.to), false);
            break;
        case Step::Skipped:
            book.Skipped(static_cast<ULONGLONG>(e.from), static_cast<ULONGLONG>(e.to));
            break;
        case Step::CleanPacket:
            // A begin and end with no Unplayed between them is what closes an episode; the next
            // loss is then told again, even where it continues the last position.
            book.BeginPacket();
            book.EndPacket();
            break;
        }
        EXPECT_EQ(loss.frames, e.lostFrames);
        EXPECT_EQ(loss.packets, e.packets);
        EXPECT_EQ(loss.tell, e.tell);
        if (e.lostFrames) {
            // A stretch that begins before the audible start is reported from 1000 on.
            EXPECT_EQ(loss.position, static_cast<ULONGLONG>(std::max<LONGLONG>(e.from, 1000)));
        }
    }
}

TEST(RenderLossBook, CountsEachEpisodeInPacketsAndTellsItOnce)
{
    using S = Step;
    // Late answers, traced: of 2000 to 2100 only 50 frames are answered at first; settling to 2080
    // loses 30 more, to 2200 the last 20, and to 2300 none. With 2000 to 2064 skipped, 1990 to
    // 2100 loses 10 + 36 = 46.
    const Case cases[] = {
        {"silence before the output became audible is no loss",
         {{S::Unplayed, 900, 1000, 5000, 0, 0, false},
          {S::Unplayed, 900, 1010, 5000, 10, 1, true}}},
        {"an answered stretch is lost at once, in the packets it spans",
         {{S::Unplayed, 2000, 2100, 5000, 100, 2, true}}},
        {"frames that continue an episode add packets only as it grows past one, untold",
         {{S::Unplayed, 2000, 2040, 5000, 40, 1, true},
          {S::Unplayed, 2040, 2060, 5000, 20, 0, false},
          {S::Unplayed, 2060, 2100, 5000, 40, 1, false}}},
        {"a loss apart from the episode's last one is told again",
         {{S::Unplayed, 2000, 2040, 5000, 40, 1, true},
          {S::Unplayed, 2100, 2110, 5000, 10, 0, true}}},
        {"a packet that played all its output ends the episode",
         {{S::Unplayed, 2000, 2040, 5000, 40, 1, true},
          {S::CleanPacket, 0, 0, 0, 0, 0, false},
          {S::Unplayed, 2040, 2050, 5000, 10, 1, true}}},
        {"positions not yet answered are lost when the host answers them",
         {{S::Unplayed, 2000, 2100, 2050, 50, 1, true},
          {S::Settle, 2050, 2080, 0, 30, 1, false},
          {S::Settle, 2080, 2200, 0, 20, 0, false},
          {S::Settle, 2200, 2300, 0, 0, 0, false}}},
        {"positions of a skipped half had no output to lose",
         {{S::Unplayed, 2000, 2100, 2000, 0, 0, false},
          {S::SettleSkip, 0, 2100, 0, 0, 0, false},
          {S::Settle, 0, 2200, 0, 0, 0, false}}},
        {"an answered stretch over a skipped half loses only the rest",
         {{S::Skipped, 2000, 2064, 0, 0, 0, false},
          {S::Unplayed, 1990, 2100, 5000, 46, 1, true}}},
    };
    for (const Case& c : cases)
        Follow(c);
}

} // namespace
