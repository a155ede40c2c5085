// The seam to the service account and update windows; its moc output lands
// in this unit.
#include "TalvoMac/app/AccountAndUpdateServices.hpp"
