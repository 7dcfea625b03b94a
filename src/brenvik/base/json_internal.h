#pragma once
// Pieces shared by the JSON writer, the JSON reader and the text forms inside base. Not for
// other folders.
#include "brenvik/base/json.h"

#include <cstddef>
#include <string_view>
#include <vector>

namespace brenvik::detail {

// The double nearest to a decimal text without sign ("12.5", "1e400"); beyond the range it is
// inf, below it 0.0 (the IEEE results). The text must already match the number grammar.
double decimal_value(std::string_view digits);

// Visits v depth-first with an explicit stack, so that no nesting depth can exhaust the thread's
// stack. Calls, in document order:
//   vis.leaf(value, depth)              a scalar, or an empty array or object
//   vis.open(container, depth)          a non-empty array or object
//   vis.item(index, key, depth)         before each member (key is null in an array); depth is
//                                       the member's own depth
//   vis.close(container, depth)         after the last member
struct WalkFrame {
    const Json *v;
    std::size_t next;
};

template <class Visitor> void walk_json(const Json &root, Visitor &vis) {
    std::vector<WalkFrame> stack;
    const Json *cur = &root;
    for (;;) {
        if (cur) {
            if ((cur->is_array() || cur->is_object()) && !cur->empty()) {
                vis.open(*cur, stack.size());
                stack.push_back({cur, 0});
            } else {
                vis.leaf(*cur, stack.size());
            }
            cur = nullptr;
        }
        if (stack.empty())
            return;
        WalkFrame &f = stack.back();
        if (f.next == f.v->size()) {
            const Json *done = f.v;
            stack.pop_back();
            vis.close(*done, stack.size());
            continue;
        }
        const std::size_t i = f.next++;
        if (f.v->is_array()) {
            cur = &f.v->get_ref<const Json::array_t &>()[i];
            vis.item(i, nullptr, stack.size());
        } else {
            // ordered_map's operator[] takes keys only; its storage is a vector.
            const auto &map = f.v->get_ref<const Json::object_t &>();
            const auto &member = *(map.begin() + static_cast<std::ptrdiff_t>(i));
            cur = &member.second;
            vis.item(i, &member.first, stack.size());
        }
    }
}

} // namespace brenvik::detail
