/* A plug-in with one entry point, for the loader tests. */
int KrnTestAnswer(void);
int KrnTestAnswer(void) { return 42; }
