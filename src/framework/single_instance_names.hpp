// What the Windows single-instance hand-over is made of, derived from the application identifier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::framework {

struct SingleInstanceNames {
  std::string mutex;         // "<identifier>-sim"
  std::string window_class;  // "<identifier>-sic"
  std::string window_title;  // "<identifier>-siw"
};
SingleInstanceNames single_instance_names(std::string_view identifier);

// The copy-data kind of a hand-over; its data is encode_handover's text, NUL included.
inline constexpr std::uint32_t kHandoverDataKind = 1542;

}  // namespace lumo::framework
