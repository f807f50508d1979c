// Small helpers shared by several parsers, with nothing agent-specific in them: the file URIs in
// which agents write folders, white space in titles, lexical path containment and the
// deterministic id of a sub-agent turn folded into its root session. They touch no file and
// never fail.
#pragma once

#include <string>
#include <string_view>

#include "model/event.h"

namespace tl::parser {

// A file URI (or a plain path) as a cleaned path of this host. A URI that names another
// machine gives that machine's share path ("\\host\path" on Windows, "//host/path" elsewhere)
// as text; nothing is resolved through it. Undecodable input gives "".
std::string DecodeFileURI(std::string_view text);
// As DecodeFileURI, also accepting a JSON string or a JSON list of strings (its first entry
// that decodes to a non-empty path).
std::string DecodeFileURIList(std::string_view text);

// Trimmed, with every run of white space made one blank.
std::string collapseWhitespace(std::string_view text);

// True when an id read from a payload, a file or a database may be used as a file name: it
// matches [A-Za-z0-9._-]+ and is neither "." nor "..", so it can name no other file or folder.
bool isSafePathID(std::string_view id);

// True when path lies strictly inside folder, compared lexically by this host's rules.
bool isPathWithinDir(std::string_view path, std::string_view folder);

// "evt_" and 24 hex digits of a SHA-256 over the seven values joined by "|". The prompt and the
// response are hashed as the built-in redaction leaves them, so an id never carries a digest of
// secret text even when a caller passes unredacted values.
std::string buildDeterministicEventUID(std::string_view agentType, std::string_view hookEvent,
                                       std::string_view rootSessionID, std::string_view subKey,
                                       std::string_view timestamp, std::string_view prompt,
                                       std::string_view response);
// The id of a sub-agent's turn folded into its root session: derived from the built event, so
// the same turn built again gets the same id under the root.
std::string foldedSubagentEventUID(const model::Event& ev, std::string_view subSessionID);

// The host path rules DecodeFileURI and isPathWithinDir follow, exposed so that the Windows
// rules can be exercised on any host.
enum class PathRules { Posix, Windows };
PathRules HostPathRules();
std::string decodeFileURIWith(std::string_view text, PathRules rules);
bool isPathWithinDirWith(std::string_view path, std::string_view folder, PathRules rules);

}  // namespace tl::parser
