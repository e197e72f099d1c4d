// The repairs' lines for a sorted list of block numbers they act on: one line a run of
// consecutive numbers, at most max_lines of them, then one line for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// act(n) for every number of list; out gains line(first, last) for each run, and
// "N" + more for the numbers past the last line given.
template <class N, class Act, class Line>
void act_on_block_runs(const std::vector<N>& list, size_t max_lines, Act act, Line line,
                       const std::string& more, std::vector<std::string>& out) {
  size_t lines = 0;
  uint64_t rest = 0;
  for (size_t i = 0; i < list.size();) {
    size_t j = i + 1;
    while (j < list.size() && list[j] == list[j - 1] + 1) j++;
    for (size_t k = i; k < j; k++) act(list[k]);
    if (lines++ < max_lines)
      out.push_back(line(list[i], list[j - 1]));
    else
      rest += j - i;
    i = j;
  }
  if (rest) out.push_back(std::to_string(rest) + more);
}
