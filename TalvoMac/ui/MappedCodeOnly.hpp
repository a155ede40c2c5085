#pragma once

namespace talvo {

// Keeps every instruction the process runs in the files it mapped: the
// routing helper serves only a process whose code comes from root-owned
// files, so code a library generates at run time into anonymous memory
// would make the app a stranger to it for the rest of its life. Call before
// the application object exists, as Qt reads its switches once.
void runMappedCodeOnly();

}  // namespace talvo
