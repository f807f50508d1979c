// The arguments the system shows for this process (ps, /proc/<pid>/cmdline). A copy of the
// process made to do other work (RunDetached) shows what it does, as a started program would.
#pragma once

#include <string>
#include <vector>

namespace tl::platform {

// Keeps where the entry point's arguments live; called once by main before anything else.
void KeepArgumentArea(int argc, char** argv);

// Shows `args` after the program's name in place of the arguments it was started with, within
// the room of those; false when they do not fit or the room is unknown (and on Windows, where
// a process cannot change them).
bool ShowArguments(const std::vector<std::string>& args);

}  // namespace tl::platform
