/*
 * Turns build-time macros into one read-only set of client settings that callers reach by
 * reference. Each macro has its own guard, so a build can define some of them and leave the others
 * to the fallback.
 */
#include "integrations/http.h"

// The values come from the build (CMake cache settings of the same names); all are empty by default.
#ifndef CORVALUNE_ATLASSIAN_CLIENT_ID
#define CORVALUNE_ATLASSIAN_CLIENT_ID ""
#endif
#ifndef CORVALUNE_ATLASSIAN_CLIENT_SECRET
#define CORVALUNE_ATLASSIAN_CLIENT_SECRET ""
#endif
#ifndef CORVALUNE_SLACK_CLIENT_ID
#define CORVALUNE_SLACK_CLIENT_ID ""
#endif
#ifndef CORVALUNE_SLACK_CLIENT_SECRET
#define CORVALUNE_SLACK_CLIENT_SECRET ""
#endif
#ifndef CORVALUNE_GOOGLE_CLIENT_ID
#define CORVALUNE_GOOGLE_CLIENT_ID ""
#endif
#ifndef CORVALUNE_GOOGLE_CLIENT_SECRET
#define CORVALUNE_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef CORVALUNE_MICROSOFT_CLIENT_ID
#define CORVALUNE_MICROSOFT_CLIENT_ID ""
#endif
#ifndef CORVALUNE_SLACK_RELAY_URL
#define CORVALUNE_SLACK_RELAY_URL ""
#endif
#ifndef CORVALUNE_JIRA_RELAY_URL
#define CORVALUNE_JIRA_RELAY_URL ""
#endif

namespace corvalune::integrations {

// The set is built on the first call and every later call returns the same object; C++ makes that
// first initialisation safe between threads.
const BuiltinClients& builtin_clients() {
  // Designated initialisers must follow the order in which BuiltinClients declares its members, so
  // a member moved there has to move here too. Each macro must expand to a value its member
  // accepts, such as a quoted string.
  static const BuiltinClients clients{.atlassian_client_id = CORVALUNE_ATLASSIAN_CLIENT_ID,
                                      .atlassian_client_secret = CORVALUNE_ATLASSIAN_CLIENT_SECRET,
                                      .slack_client_id = CORVALUNE_SLACK_CLIENT_ID,
                                      .slack_client_secret = CORVALUNE_SLACK_CLIENT_SECRET,
                                      .google_client_id = CORVALUNE_GOOGLE_CLIENT_ID,
                                      .google_client_secret = CORVALUNE_GOOGLE_CLIENT_SECRET,
                                      .microsoft_client_id = CORVALUNE_MICROSOFT_CLIENT_ID,
                                      .jira_relay = CORVALUNE_JIRA_RELAY_URL,
                                      .slack_relay = CORVALUNE_SLACK_RELAY_URL};
  return clients;
}

}  // namespace corvalune::integrations
