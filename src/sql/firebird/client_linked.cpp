// The client library is linked: its master interface is always there.

#include "sql/firebird/fb_internal.h"

namespace durev::sql::firebird {

Firebird::IMaster* master() {
  static Firebird::IMaster* m = Firebird::fb_get_master_interface();
  return m;
}

Error clientMissing() { return Error::New("cliente do Firebird indisponível"); }

}  // namespace durev::sql::firebird
