// Preloaded into nbdkit beside the sanitizer runtime of a sanitized plugin (scripts/nbd_run.sh).
//
// The runtime starts on its first intercepted call. In nbdkit that call is p11-kit's newlocale, made by a
// library constructor before the runtime's own, with glibc's locale lock held for writing; the runtime's
// start looks a text up through the locale (dlerror), which takes that lock for reading in the same thread
// and leaves its count one short. Every later text lookup (strerror, %m) then leaves the lock taken, and
// nbdkit's exit, where p11-kit frees its locale, waits on it for ever. Here each call that allocates under
// that lock lets the runtime start first, outside it.
#include <dlfcn.h>
#include <locale.h>

#include <cstdlib>

namespace {

void runtime_started()
{
    // Once the runtime runs this is an allocation like any other. Kept through a volatile: the compiler
    // drops a pair it can see through.
    void* volatile block = std::malloc(1);
    std::free(block);
}

template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

locale_t newlocale(int category_mask, const char* locale, locale_t base)
{
    runtime_started();
    return next<locale_t (*)(int, const char*, locale_t)>("newlocale")(category_mask, locale, base);
}

locale_t duplocale(locale_t locale)
{
    runtime_started();
    return next<locale_t (*)(locale_t)>("duplocale")(locale);
}

char* setlocale(int category, const char* locale)
{
    runtime_started();
    return next<char* (*)(int, const char*)>("setlocale")(category, locale);
}

}  // extern "C"
