#include "app/start_program.h"

#include "app/report.h"
#include "platform/process_launch.h"

int startProgram(const char *program) {
  if (platform::launchProgram(program)) return 1;
  reportError(0, "Failed to launch application: %s", program);
  return 0;
}
