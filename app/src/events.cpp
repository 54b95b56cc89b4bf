#include "events.hpp"

#include "state.hpp"

namespace ulvo {

void emit_event(const Core& c, std::string_view name, const json::JsonText& payload) {
  if (!c.app || name.empty()) return;
  c.app->emit(name, payload.text);
}

}  // namespace ulvo
