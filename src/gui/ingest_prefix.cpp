// The start of the reporting service's ingestion keys, fixed when the program is built (CMake
// cache variable TL_INGEST_KEY_PREFIX). Kept in a file of its own so that changing it rebuilds
// one object.
#include "gui/server.h"

#ifndef TL_INGEST_KEY_PREFIX
#define TL_INGEST_KEY_PREFIX ""
#endif

namespace tl::gui {

std::string DefaultIngestKeyPrefix() { return TL_INGEST_KEY_PREFIX; }

}  // namespace tl::gui
