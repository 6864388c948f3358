/* Preloaded into the app under the leak checker. The checker runs at exit, after the GL stack has
 * unloaded its driver, and an allocation made by code that is gone cannot be named or matched by a
 * suppression. With unloading turned into a no-op, the driver's own allocations keep their names. */
int dlclose(void *handle)
{
    (void)handle;
    return 0;
}
