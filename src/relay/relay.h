#pragma once
// Relays between colleagues, the local side: what travels with a relay (the session's local
// artifacts, workspace deliverables, turn snippets), the analysis prompt and plan an engine
// answers with, and the path checks every offered or uploaded file passes. Pure pieces only;
// the routes and the engine runs live in gui.

namespace tl::relay {}
