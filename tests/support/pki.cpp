#include "support/pki.hpp"

namespace vrqnd::testing {

const Pki& pki() {
  static const Pki made;
  return made;
}

}  // namespace vrqnd::testing
