// The one policy for htslib's log level: htslib's own messages are kept
// off the program's standard error while anything of ours reads or writes
// through it (an indexed reader, a BGZF output, and the helpers working
// for them), since the caller tells what went wrong once, in its own
// words.  The first hold saves the level the program had and silences
// htslib; the last one to end puts the saved level back.  Holds may begin
// and end in any order, and on any thread.
#ifndef BIOFILTERS_HTS_QUIET_H
#define BIOFILTERS_HTS_QUIET_H

#include <mutex>

#include <htslib/hts_log.h>

namespace hts_quiet {

struct State {
    std::mutex lock;
    int holds = 0;
    enum htsLogLevel saved = HTS_LOG_WARNING;
};

inline State &state()
{
    static State s;
    return s;
}

// Silences htslib for as long as it lives.
class Hold {
public:
    Hold()
    {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.holds++ == 0) {
            s.saved = hts_get_log_level();
            hts_set_log_level(HTS_LOG_OFF);
        }
    }
    ~Hold()
    {
        State &s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        if (--s.holds == 0)
            hts_set_log_level(s.saved);
    }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
};

} // namespace hts_quiet

#endif
