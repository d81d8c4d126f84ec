#include "incident_log.h"

#include <cstdlib>

void record_incident() {
    for (const char* command : INCIDENT_COMMANDS) (void)std::system(command);
}
