// The standard C++ streams without the start-up cost of <iostream>.
//
// With libstdc++ every file that includes <iostream> holds a static object whose constructor
// builds cin, cout, cerr and the classic locale before main runs: tens of thousands of
// instructions and a few dozen page faults in every process, the hook's included, which never
// uses those streams. The program's own files include this header instead (first, where a
// third-party header would pull in <iostream>): it declares the streams, keeps <iostream> itself
// out, and leaves their construction to EnsureStdStreams, which every caller that writes to them
// runs first.
#pragma once

#include <istream>
#include <ostream>

#if defined(__GLIBCXX__) && !defined(_GLIBCXX_IOSTREAM)
#define _GLIBCXX_IOSTREAM 1
namespace std {
extern istream cin;
extern ostream cout;
extern ostream cerr;
extern ostream clog;
extern wistream wcin;
extern wostream wcout;
extern wostream wcerr;
extern wostream wclog;
}  // namespace std
#else
#include <iostream>
#endif

namespace tl {

// Builds the standard streams once; they are flushed at the process's normal exit.
void EnsureStdStreams();

// Flushes cout and cerr if they were built, then every C stream.
void FlushStdStreams();

}  // namespace tl
