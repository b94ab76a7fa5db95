// SPDX-License-Identifier: Apache-2.0
#include "fake_leds.h"

#include <gtest/gtest.h>
#include <log/log.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// The uid set_light() runs as while a write_only attribute is in place and
// the tests run as root; 0 otherwise.
static uid_t write_only_owner = 0;

const char *const attr_name[attr_count] = {"LCD_BACKLIGHT_FILE", "BUTTON_FILE",      "AMBER_LED_FILE",
                                           "GREEN_LED_FILE",     "AMBER_BLINK_FILE", "GREEN_BLINK_FILE"};

// Each attribute's path as the module exports it, read when it is loaded.
static const char *module_paths[attr_count];

static const std::string &tree();

void *module_handle()
{
    static void *handle = nullptr;
    if (!handle) {
        tree();  // the fence, before the module can write anything
        const char *path = getenv("LIGHTS_MODULE");
        if (!path) {
            ADD_FAILURE() << "LIGHTS_MODULE names no module";
            return nullptr;
        }
        handle = dlopen(path, RTLD_NOW);
        if (!handle) {
            ADD_FAILURE() << "dlopen: " << dlerror();
            return nullptr;
        }
        for (int attr = 0; attr < attr_count; ++attr) {
            auto *pointer = static_cast<const char *const *>(dlsym(handle, attr_name[attr]));
            module_paths[attr] = pointer ? *pointer : nullptr;
        }
    }
    return handle;
}

const char *attr_path(led_attr attr)
{
    if (!module_handle() || !module_paths[attr]) {
        // Every caller builds a path of the tree from it: there is no going on.
        fprintf(stderr, "lights tests: the module exports no %s\n", attr_name[attr]);
        abort();
    }
    return module_paths[attr];
}

hw_module_t *module_hmi()
{
    void *handle = module_handle();
    return handle ? static_cast<hw_module_t *>(dlsym(handle, "HMI")) : nullptr;
}

light_device_t *open_light(const char *name)
{
    hw_module_t *hmi = module_hmi();
    hw_device_t *device = nullptr;
    if (!hmi || hmi->methods->open(hmi, name, &device) != 0)
        return nullptr;
    return reinterpret_cast<light_device_t *>(device);
}

int set_light(const char *name, unsigned int color, int flash_mode)
{
    light_device_t *device = open_light(name);
    if (!device) {
        ADD_FAILURE() << "cannot open " << name;
        return -1;
    }
    light_state_t state = {color, flash_mode, 0, 0, 0};
    // Only the effective uid changes: the kernel's file checks use it, and
    // root can take it back.
    if (write_only_owner != 0 && seteuid(write_only_owner) != 0) {
        ADD_FAILURE() << "seteuid: " << strerror(errno);
        device->common.close(&device->common);
        return -1;
    }
    int result = device->set_light(device, &state);
    if (write_only_owner != 0 && seteuid(0) != 0)
        abort();  // every later case would run unprivileged
    device->common.close(&device->common);
    return result;
}

// Where the redirected tree lives, once the fence below has let it pass.
static std::string tree_root;

[[noreturn]] static void refuse(const char *why)
{
    fprintf(stderr, "lights tests: %s; refusing to touch any LED (run through with-fake-leds.sh)\n", why);
    abort();
}

// The fence: a marker made in the test's folder must be what this process
// sees under /sys/class/leds, else the module would write to the machine's
// own LEDs.
static const std::string &tree()
{
    if (!tree_root.empty())
        return tree_root;
    const char *dir = getenv("UMOCKDEV_DIR");
    if (!dir || dir[0] != '/' || strncmp(dir, "/sys", 4) == 0)
        refuse("UMOCKDEV_DIR names no folder of the test's own");
    std::string leds = std::string(dir) + "/sys/class/leds";
    std::string marker = leds + "/.private-tree";
    mkdir((std::string(dir) + "/sys").c_str(), 0755);
    mkdir((std::string(dir) + "/sys/class").c_str(), 0755);
    mkdir(leds.c_str(), 0755);
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        refuse("cannot make the private tree's marker");
    close(fd);
    if (access("/sys/class/leds/.private-tree", F_OK) != 0)
        refuse("/sys/class/leds is not redirected to UMOCKDEV_DIR (umockdev's preload library is not loaded)");
    tree_root = dir;
    return tree_root;
}

std::string tree_path(led_attr attr) { return tree() + attr_path(attr); }

static void write_file(const std::string &path, const std::string &content)
{
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(content.c_str(), file);
    fclose(file);
}

void reset_tree()
{
    write_only_owner = 0;
    for (int attr = 0; attr < attr_count; ++attr) {
        std::string path = tree_path(led_attr(attr));
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
        mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
        write_file(path, sentinel);
    }
}

static const char read_only_attribute[] = "/proc/sys/kernel/ostype";

int read_only_errno()
{
    int fd = open(read_only_attribute, O_WRONLY);
    if (fd >= 0) {
        close(fd);
        ADD_FAILURE() << read_only_attribute << " takes writes here: no read-only attribute to stand in";
        return 0;
    }
    return errno;
}

void break_attr(led_attr attr, attr_fault fault)
{
    std::string path = tree_path(attr);
    ASSERT_EQ(unlink(path.c_str()), 0) << path;
    switch (fault) {
    case missing: break;
    case directory: ASSERT_EQ(mkdir(path.c_str(), 0755), 0); break;
    case full_device: ASSERT_EQ(symlink("/dev/full", path.c_str()), 0); break;
    case read_only: ASSERT_EQ(symlink(read_only_attribute, path.c_str()), 0); break;
    case write_only: {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0200);
        ASSERT_GE(fd, 0) << path;
        if (geteuid() == 0) {
            const uid_t nobody = 65534;
            ASSERT_EQ(fchown(fd, nobody, nobody), 0);
            // The temporary folder is root's alone; the uid must reach the file.
            ASSERT_EQ(chmod(tree().c_str(), 0711), 0);
            write_only_owner = nobody;
        }
        close(fd);
        break;
    }
    }
}

std::string read_attr(led_attr attr)
{
    FILE *file = fopen(tree_path(attr).c_str(), "r");
    if (!file)
        return "(missing)";
    char buffer[64] = {};
    size_t length = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    return std::string(buffer, length);
}

static std::mutex record_mutex;
static bool recording = false;
static std::vector<attr_write> recorded;

void start_recording()
{
    std::lock_guard<std::mutex> hold(record_mutex);
    recorded.clear();
    recording = true;
}

std::vector<attr_write> take_writes()
{
    std::lock_guard<std::mutex> hold(record_mutex);
    recording = false;
    std::vector<attr_write> taken;
    taken.swap(recorded);
    return taken;
}

std::string writes()
{
    std::string result;
    bool written[attr_count] = {};
    for (const attr_write &w : take_writes()) {
        result += std::string(attr_name[w.attr]) + "=" + w.text;
        written[w.attr] = true;
    }
    // A file changed behind the recorder's back; broken attributes (gone,
    // folders, links) are left out.
    for (int attr = 0; attr < attr_count; ++attr) {
        struct stat file;
        if (written[attr] || lstat(tree_path(led_attr(attr)).c_str(), &file) != 0 || !S_ISREG(file.st_mode))
            continue;
        if (read_attr(led_attr(attr)) != sentinel)
            result += std::string("!") + attr_name[attr] + "=" + read_attr(led_attr(attr));
    }
    return result;
}

// The attribute an open file is, by its inode; attr_count for anything else.
// Called for every write while recording, so it loads nothing itself.
static led_attr attribute_of(int fd)
{
    struct stat open_file;
    if (fstat(fd, &open_file) != 0 || !S_ISREG(open_file.st_mode) || tree_root.empty())
        return attr_count;
    for (int attr = 0; attr < attr_count; ++attr) {
        struct stat file;
        if (!module_paths[attr])
            continue;
        std::string path = tree_root + module_paths[attr];
        if (lstat(path.c_str(), &file) == 0 && file.st_dev == open_file.st_dev && file.st_ino == open_file.st_ino)
            return led_attr(attr);
    }
    return attr_count;
}

// Takes the place of the C library's write for the module, which resolves
// it in the program first: each attribute write is seen as it is made, by
// the thread that makes it. The yield lets another thread in between two
// writes wherever nothing keeps it out.
extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static const write_fn next_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    bool on;
    {
        std::lock_guard<std::mutex> hold(record_mutex);
        on = recording;
    }
    led_attr attr = on ? attribute_of(fd) : attr_count;
    if (attr != attr_count) {
        {
            std::lock_guard<std::mutex> hold(record_mutex);
            recorded.push_back({std::this_thread::get_id(), attr, std::string(static_cast<const char *>(data), size),
                                (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
        }
        sched_yield();
    }
    return next_write(fd, data, size);
}

static std::mutex log_mutex;
static std::vector<log_line> log_lines;

// Takes the place of the log library's function for the module, which
// resolves it in the program first.
extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    char text[512];
    va_list args;
    va_start(args, fmt);
    int length = vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> hold(log_mutex);
        log_lines.push_back({prio, tag ? tag : "(null)", text});
    }
    errno = EBADMSG;  // as a real log call may: the caller must not depend on errno
    return length;
}

std::vector<log_line> take_log()
{
    std::lock_guard<std::mutex> hold(log_mutex);
    std::vector<log_line> lines;
    lines.swap(log_lines);
    return lines;
}
