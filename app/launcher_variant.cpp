/*
 * Gives each variant one row of values, which must stay in the field order of LauncherTraits.
 */
#include "app/launcher_variant.h"

LauncherTraits launcherTraits(Variant variant) {
  if (variant == Variant::Classic)
    return {"tessarin directory created, please copy files inside and configure!", false, false, true};
  return {"patcher directory created, please copy files inside and configure!", true, true, false};
}
