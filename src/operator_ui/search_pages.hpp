// The operator's two plain HTML pages: a search over the schedule the
// recorders are served, and a table of the channel lineup. Every value taken
// from the guide data is HTML-escaped: titles and descriptions come from
// outside and must not add markup or script to the page.
#pragma once

#include <stdexcept>
#include <string>

#include "base/http_types.hpp"
#include "base/util.hpp"
#include "guide/guide_data.hpp"
#include "guide/records.hpp"

namespace operator_ui {

// Default number of search results.
inline constexpr int kSearchLimit = 100;

// A search that cannot run: an unreadable date, a duration or limit that is
// not a whole number.
class SearchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fixed pieces of the pages. `offset` is minutes east of UTC.
std::string PageHeader(int offset = 0);
std::string TableFooter();
std::string PageFooter();
std::string LineupHeader();

// The search page over `mal` (the served schedule, not empty) for the query
// `querystr`; airings are read as `data` shows them, so barker texts appear.
// `now` is the current UTC time (for "startnow"). Throws SearchError.
std::string SearchSchedule(const guide::GuideData& data, const guide::ProgramSchedule& mal,
                           const base::QueryMap& querystr,
                           base::TimePoint now = base::Clock::now());

// The lineup page of the channel list; the query is not used.
std::string DisplayLineup(const guide::ServiceList& LineupList, const base::QueryMap& querystr);

}  // namespace operator_ui
