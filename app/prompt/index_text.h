// The texts the index and knowledge commands write about an indexing run and its search
// hits, built from plain values so that they can be checked without running an index.
//
// Times are shown as "<minutes>m <seconds>s" of the whole seconds (125.7 s is "2m 5s");
// a negative or non-finite time counts as 0. A negative or non-finite percentage means
// the scan is still counting files.
#pragma once

#include <string>
#include <vector>

#include "knowledge/knowledge_index.h"

namespace tivra {

// "index" while a run goes on: the "=== Indexing in progress ===" report ("\n" line ends).
std::string format_index_progress_report(const IndexProgress& progress);

// One tick of the progress timer while a run goes on ("\r\n" line ends).
std::string format_index_progress_block(const IndexProgress& progress);

// The "=== Indexing Complete ===" block of a finished run ("\r\n" line ends), without the
// auto-save line. Before its last line, a "[!] Skipped (cannot be read): " line names each
// folder the run passed over because the user may not read it, and a "[!] Not scanned whole: "
// line each folder it could not scan whole, both with the reason.
std::string format_index_complete_block(const IndexStats& stats);

// "index stats".
std::string format_index_stats(const IndexStats& stats);

// Search hits as the knowledge searches list them: for "kb" each hit is
// "[n] Score: <score>  File: <path>", for the others "[n] <score>  <path>"; then four
// spaces and the hit's first 150 bytes. Scores have six significant digits.
enum class HitStyle { Hybrid, Plain };
std::string format_knowledge_hits(const std::vector<KnowledgeHit>& hits, HitStyle style);

}  // namespace tivra
