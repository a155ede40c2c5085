/* A library that does nothing: preloaded into the app by its user, it is code
 * the app did not bring, which the routing helper refuses to serve. */
int talvo_preloaded_marker(void) { return 0; }
