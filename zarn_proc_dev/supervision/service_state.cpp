#include "zarn_proc_dev/supervision/service_state.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

namespace zarn_proc_dev {
namespace {

// service_moves is read while the program is built. Where it is wrong, the
// reading calls one of these, which cannot be called then: the build fails
// on the call, whose name says what is wrong.
void the_table_names_an_unknown_state() {}
void the_table_names_an_unknown_event() {}
void the_table_names_an_unknown_effect() {}
void the_table_writes_an_effect_without_its_plus() {}
void a_row_of_the_table_has_not_one_cell_per_column() {}
void the_table_gives_a_cell_twice() {}
void the_table_leaves_a_cell_out() {}
void a_block_of_the_table_has_too_many_columns() {}

// The enumerator of E named `name`, if there is one.
template <class E>
constexpr std::optional<E> named(std::string_view name) {
  std::optional<E> found;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto enumerator) {
    if (name == enumerator.name) found = enumerator.value;
  });
  return found;
}

constexpr std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The text before the first `separator` of `rest`, which loses it and the separator.
constexpr std::string_view take(std::string_view& rest, char separator) {
  const std::size_t end = rest.find(separator);
  const std::string_view taken = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return taken;
}

struct Cell {
  bool given = false;
  ServiceMove move{};
};
using Grid = std::array<std::array<Cell, event_count>, state_count>;

// One cell's text: ".", or the next state and its effects.
constexpr ServiceMove read_cell(ServiceState from, std::string_view text) {
  if (text == ".") return ServiceMove{.next = from, .effects = {}};
  const auto next = named<ServiceState>(take(text, ' '));
  if (!next) the_table_names_an_unknown_state();
  ServiceMove move{.next = next.value_or(from), .effects = {}};
  while (!text.empty()) {
    const std::string_view word = take(text, ' ');
    if (word.empty()) continue;
    if (!word.starts_with('+')) the_table_writes_an_effect_without_its_plus();
    const auto effect = named<ServiceEffect>(word.substr(1));
    if (!effect) the_table_names_an_unknown_effect();
    move.effects.add(effect.value_or(ServiceEffect::wake));
  }
  return move;
}

constexpr Grid read_table(std::string_view text) {
  Grid grid{};
  std::array<ServiceEvent, event_count> columns{};
  std::size_t column_count = 0;
  while (!text.empty()) {
    std::string_view line = take(text, '\n');
    if (trimmed(line).empty() || line.starts_with('-')) continue;  // between blocks, and under their heads
    const std::string_view first = trimmed(take(line, '|'));
    if (first == "State") {  // the head of a block: its events
      column_count = 0;
      while (!line.empty()) {
        const auto event = named<ServiceEvent>(trimmed(take(line, '|')));
        if (!event) the_table_names_an_unknown_event();
        if (column_count == columns.size()) a_block_of_the_table_has_too_many_columns();
        columns[column_count++] = event.value_or(ServiceEvent::redefined);
      }
      continue;
    }
    const auto state = named<ServiceState>(first);
    if (!state) the_table_names_an_unknown_state();
    std::size_t column = 0;
    for (; !line.empty(); ++column) {
      const std::string_view cell = trimmed(take(line, '|'));
      if (column == column_count) a_row_of_the_table_has_not_one_cell_per_column();
      Cell& place = grid[static_cast<std::size_t>(*state)][static_cast<std::size_t>(columns[column])];
      if (place.given) the_table_gives_a_cell_twice();
      place = Cell{.given = true, .move = read_cell(*state, cell)};
    }
    if (column != column_count) a_row_of_the_table_has_not_one_cell_per_column();
  }
  for (const auto& row : grid) {
    for (const Cell& cell : row) {
      if (!cell.given) the_table_leaves_a_cell_out();
    }
  }
  return grid;
}

constexpr Grid moves = read_table(service_moves);

}  // namespace

ServiceMove move_on(ServiceState state, ServiceEvent event) {
  ServiceMove move = moves[static_cast<std::size_t>(state)][static_cast<std::size_t>(event)].move;
  if (move.next != state) move.effects.add(ServiceEffect::wake);
  return move;
}

}  // namespace zarn_proc_dev
