/*
 * Registers each page facility with App, pairing the name the page writes before the colon with
 * its handler from facilities/.
 */
#include "desktop/facilities.hpp"

#include "desktop/app.hpp"
#include "desktop/facilities/calls.hpp"

namespace harbolite::desktop {

void register_facilities(App& app) {
  // The first seven are the framework facilities; app, path and credential are this program's own.
  app.add_facility({"opener", facilities::opener_call});
  app.add_facility({"store", facilities::store_call});
  app.add_facility({"autostart", facilities::autostart_call});
  app.add_facility({"fs", facilities::fs_call});
  app.add_facility({"dialog", facilities::dialog_call});
  app.add_facility({"os", facilities::os_call});
  app.add_facility({"clipboard", facilities::clipboard_call});
  app.add_facility({"app", facilities::app_call});
  app.add_facility({"path", facilities::path_call});
  app.add_facility({"credential", facilities::credential_call});
}

}  // namespace harbolite::desktop
