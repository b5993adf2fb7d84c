#pragma once
// The catch-up of the summary and search-index backlog after a transcript changed.

namespace corvalune::search::index {

// Works through the summary and search-index backlog. Nothing to do yet: the search worker is woken by
// the change itself, and the summary backlog arrives with summaries.
inline void start_backlog_catchup() {}

}  // namespace corvalune::search::index
