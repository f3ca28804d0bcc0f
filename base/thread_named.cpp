#include "base/thread_named.h"

#include <sched.h>

#include <cstring>

#include "base/errcode_utl.h"
#include "base/mutex_utl.h"
#include "base/txt_lib.h"

static const char ZQ_MOD[] = "thread_named";

// One walk over the listeners in progress, on the stack of the notifying
// thread: the listener it goes to next, and the one it is calling (with the
// mutex released). Removal advances every walk that would go to the removed
// listener next.
struct _thread_walk {
    _thread_walk *link;
    dll_node *next;
    thread_listener *calling;
    os_thread_t owner;
};

// The registry: running threads sorted by name, listeners in registration
// order, the walks in progress, one recursive mutex over them.
static struct {
    dll_head threads;
    dll_head listeners;
    _thread_walk *walks;
    mutex_rec lock;
    bool inited;
} _thread_named;

// Runs before main, while no thread exists; the lazy calls below only cover
// use from other constructors that ran first.
__attribute__((constructor)) static void _thread_named_init(void)
{
    if (_thread_named.inited)
        return;
    _thread_named.inited = true;
    DLL_Init(&_thread_named.threads);
    DLL_Init(&_thread_named.listeners);
    MUTEX_InitRecursive(&_thread_named.lock);
}

static int _thread_named_lock(int line)
{
    return MUTEX_Lock(&_thread_named.lock, ZQ_MOD, line);
}

static void _thread_named_unlock(void)
{
    MUTEX_UnLock(&_thread_named.lock);
}

static thread_named_rec *_thread_named_rec(dll_node *n)
{
    return reinterpret_cast<thread_named_rec *>(n); // links is the first field
}

static int32_t _thread_named_name_cmp(const dll_node *a, const dll_node *b, void *)
{
    return strcmp(reinterpret_cast<const thread_named_rec *>(a)->name,
                  reinterpret_cast<const thread_named_rec *>(b)->name);
}

static void _thread_named_fill(const thread_named_rec *r, thread_info *info)
{
    memcpy(info->name, r->name, sizeof(info->name));
    memcpy(info->ud, r->ud, sizeof(info->ud));
    info->fn = r->fn;
    info->handle = r->handle;
}

// Calls every listener with the event and the thread's info. The mutex is
// released around each call, so a listener may wait for other threads that
// need the registry; a listener removed during the walk, by any thread, is
// not called any more.
static void _thread_named_notify(const thread_named_rec *r, uint32_t event)
{
    if (_thread_named_lock(__LINE__) < 0)
        return;
    _thread_walk w = {_thread_named.walks, nullptr, nullptr, OS_ThreadSelf()};
    _thread_named.walks = &w;
    dll_head *h = &_thread_named.listeners;
    for (dll_node *n = h->next; n != DLL_End(h); n = w.next) {
        w.next = n->next;
        thread_listener *l = reinterpret_cast<thread_listener *>(n);
        thread_listener_fn fn = l->fn;
        thread_info info;
        ThreadNamed_InitInfo(&info);
        _thread_named_fill(r, &info);
        w.calling = l;
        _thread_named_unlock();
        if (fn)
            fn(event, &info);
        // the walk record is linked in the registry: never left behind
        while (_thread_named_lock(__LINE__) < 0)
            sched_yield();
        w.calling = nullptr;
    }
    for (_thread_walk **p = &_thread_named.walks; *p; p = &(*p)->link)
        if (*p == &w) {
            *p = w.link;
            break;
        }
    _thread_named_unlock();
}

// Whether a walk of another thread is calling the listener now. A thread
// that is itself inside a listener's call never waits: two listeners that
// remove each other from two threads would wait for each other.
static bool _thread_named_in_call(const thread_listener *l, os_thread_t self)
{
    bool found = false;
    for (const _thread_walk *w = _thread_named.walks; w; w = w->link) {
        if (w->owner == self && w->calling)
            return false;
        if (w->calling == l && w->owner != self)
            found = true;
    }
    return found;
}

static void _thread_named_forget(thread_named_rec *r)
{
    if (_thread_named_lock(__LINE__) == 0) {
        DLL_Del(&r->links);
        _thread_named_unlock();
    }
    ZQ_FREE(r);
}

static void *_thread_named_main(void *arg)
{
    thread_named_rec *r = static_cast<thread_named_rec *>(arg);
    OS_SetThreadName(r->name);
    _thread_named_notify(r, THREAD_EVENT_START);
    r->fn(r->ud);
    _thread_named_notify(r, THREAD_EVENT_STOP);
    _thread_named_forget(r);
    return nullptr;
}

os_thread_t ThreadNamed_Create(const char *name, const uint32_t *attr, thread_named_fn fn, const void *ud)
{
    _thread_named_init();
    if (!name || !fn) {
        ZQ_ERR(ZQ_ERR_NULL_PARAM, "A named thread needs a name and a body");
        return 0;
    }
    thread_named_rec *r = static_cast<thread_named_rec *>(ZQ_MALLOC(sizeof(thread_named_rec)));
    if (!r) {
        ZQ_ERR(ZQ_ERR_NO_MEMORY, "No memory for a thread record");
        return 0;
    }
    memset(r, 0, sizeof(*r));
    r->fn = fn;
    if (ud)
        memcpy(r->ud, ud, sizeof(r->ud));
    TXT_Strlcpy(r->name, name, sizeof(r->name));

    int rc = _thread_named_lock(__LINE__);
    if (rc < 0) {
        ZQ_FREE(r);
        return 0;
    }
    if (DLL_SortAddUnique(&_thread_named.threads, &r->links, _thread_named_name_cmp, nullptr) < 0) {
        _thread_named_unlock();
        ZQ_FREE(r);
        ZQ_ERR(ZQ_ERR_ALREADY_EXIST, "Thread name in use");
        return 0;
    }
    // The mutex is held until the handle is stored: the new thread takes it
    // before it reads its record and before its end frees the record.
    os_thread_t h = OS_ThreadCreate(_thread_named_main, attr ? attr[0] : 0, attr ? attr[1] : 0, r);
    if (!h) {
        DLL_Del(&r->links);
        _thread_named_unlock();
        ZQ_FREE(r);
        ZQ_ERR(ZQ_ERR_FAIL, "Can't create thread");
        return 0;
    }
    r->handle = h;
    _thread_named_unlock();
    return h;
}

int ThreadNamed_RegListener(thread_listener *l)
{
    _thread_named_init();
    if (!l || !l->fn)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    int rc = _thread_named_lock(__LINE__);
    if (rc < 0)
        return rc;
    // A listener already in the list would be linked twice.
    for (dll_node *n = _thread_named.listeners.next; n != DLL_End(&_thread_named.listeners); n = n->next)
        if (n == &l->links) {
            _thread_named_unlock();
            return ZQ_ERR(ZQ_ERR_ALREADY_EXIST, "Listener already registered");
        }
    DLL_AddTail(&_thread_named.listeners, &l->links);
    _thread_named_unlock();
    return 0;
}

void ThreadNamed_UnregListener(thread_listener *l)
{
    _thread_named_init();
    if (!l || _thread_named_lock(__LINE__) < 0)
        return;
    if (l->links.owner == &_thread_named.listeners) {
        for (_thread_walk *w = _thread_named.walks; w; w = w->link)
            if (w->next == &l->links)
                w->next = l->links.next;
        DLL_Del(&l->links);
    }
    // Once this returns the listener is not being called and will not be:
    // its owner may free it. From inside a listener's call nothing is
    // waited for.
    os_thread_t self = OS_ThreadSelf();
    while (_thread_named_in_call(l, self)) {
        _thread_named_unlock();
        sched_yield();
        if (_thread_named_lock(__LINE__) < 0)
            return;
    }
    _thread_named_unlock();
}

// How a record stands to what a lookup seeks: below 0 the walk goes on, 0
// is the one sought, above 0 it is not there (the list is sorted by name).
typedef int (*_thread_named_test)(const thread_named_rec *r, const void *key);

// Under the lock, fills info from the record the test finds: 0, -20 when
// there is none, or the lock's failure.
static int _thread_named_lookup(_thread_named_test test, const void *key, thread_info *info)
{
    int rc = _thread_named_lock(__LINE__);
    if (rc < 0)
        return rc;
    rc = ZQ_ERR_NOT_FOUND;
    dll_head *h = &_thread_named.threads;
    for (dll_node *n = h->next; n != DLL_End(h); n = n->next) {
        int c = test(_thread_named_rec(n), key);
        if (c == 0) {
            _thread_named_fill(_thread_named_rec(n), info);
            rc = 0;
        }
        if (c >= 0)
            break;
    }
    _thread_named_unlock();
    return rc;
}

static int _thread_named_by_name(const thread_named_rec *r, const void *name)
{
    return strcmp(r->name, static_cast<const char *>(name));
}

static int _thread_named_by_handle(const thread_named_rec *r, const void *handle)
{
    return r->handle == *static_cast<const os_thread_t *>(handle) ? 0 : -1;
}

static int _thread_named_after(const thread_named_rec *r, const void *name)
{
    return strcmp(r->name, static_cast<const char *>(name)) > 0 ? 0 : -1;
}

int ThreadNamed_GetByName(const char *name, thread_info *info)
{
    _thread_named_init();
    if (!name || !info)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    return _thread_named_lookup(_thread_named_by_name, name, info);
}

int ThreadNamed_GetByHandle(os_thread_t handle, thread_info *info)
{
    _thread_named_init();
    if (!info)
        return ZQ_ERR(ZQ_ERR_NULL_PARAM, nullptr);
    return _thread_named_lookup(_thread_named_by_handle, &handle, info);
}

void ThreadNamed_InitInfo(thread_info *info)
{
    if (info)
        memset(info, 0, sizeof(*info));
}

thread_info *ThreadNamed_GetNext(thread_info *info)
{
    _thread_named_init();
    if (!info)
        return nullptr;
    // The name may fill all its bytes in a record the caller made up.
    char after[THREAD_NAME_SIZE];
    memcpy(after, info->name, sizeof(after));
    after[THREAD_NAME_SIZE - 1] = '\0';
    return _thread_named_lookup(_thread_named_after, after, info) == 0 ? info : nullptr;
}

os_thread_t OS_ThreadCreate(os_thread_fn fn, uint32_t word0, uint32_t word1, void *arg)
{
    return _os_linux_ThreadCreate(fn, arg);
}

int OS_ThreadPause(os_thread_t t)
{
    return _os_linux_ThreadPause(t);
}

int OS_ThreadResume(os_thread_t t)
{
    return _os_linux_ThreadResume(t);
}

os_thread_t OS_ThreadSelf(void)
{
    return _os_linux_ThreadSelf();
}
