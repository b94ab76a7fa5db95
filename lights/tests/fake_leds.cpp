#include "fake_leds.h"

#include <log/log.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

const char *const attr_name[attr_count] = {"lcd", "buttons", "amber", "green", "amber_blink", "green_blink"};
const char *const attr_path[attr_count] = {
    "/sys/class/leds/lcd-backlight/brightness", "/sys/class/leds/button-backlight/brightness",
    "/sys/class/leds/amber/brightness",         "/sys/class/leds/green/brightness",
    "/sys/class/leds/amber/blink",              "/sys/class/leds/green/blink",
};

void *module_handle()
{
    static void *handle = nullptr;
    if (!handle) {
        const char *path = getenv("LIGHTS_MODULE");
        if (!path) {
            ADD_FAILURE() << "LIGHTS_MODULE names no module";
            return nullptr;
        }
        handle = dlopen(path, RTLD_NOW);
        if (!handle)
            ADD_FAILURE() << "dlopen: " << dlerror();
    }
    return handle;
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
    int result = device->set_light(device, &state);
    device->common.close(&device->common);
    return result;
}

static void write_file(const char *path, const std::string &content)
{
    FILE *file = fopen(path, "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(content.c_str(), file);
    fclose(file);
}

void reset_tree()
{
    struct statfs fs;
    ASSERT_EQ(statfs("/sys/class", &fs), 0);
    ASSERT_EQ(fs.f_type, static_cast<decltype(fs.f_type)>(TMPFS_MAGIC))
        << "/sys/class is not a private tmpfs: run through with-fake-leds.sh";
    for (const char *path : attr_path) {
        umount2(path, MNT_DETACH);  // a /dev/full left bound over it
        if (rmdir(path) != 0)
            unlink(path);
        std::string dir(path, std::string(path).rfind('/'));
        mkdir(dir.c_str(), 0755);
        write_file(path, sentinel);
    }
}

void break_attr(led_attr attr, attr_fault fault)
{
    const char *path = attr_path[attr];
    if (fault == full_device) {
        ASSERT_EQ(mount("/dev/full", path, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        return;
    }
    ASSERT_EQ(unlink(path), 0);
    if (fault == directory) {
        ASSERT_EQ(mkdir(path, 0755), 0);
    }
}

std::string read_attr(led_attr attr)
{
    FILE *file = fopen(attr_path[attr], "r");
    if (!file)
        return "(missing)";
    char buffer[64] = {};
    size_t length = fread(buffer, 1, sizeof buffer - 1, file);
    fclose(file);
    return std::string(buffer, length);
}

static int watch_fd = -1;
static int watch_of[attr_count];

void start_recording()
{
    if (watch_fd >= 0)
        close(watch_fd);
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_fd, 0);
    for (int attr = 0; attr < attr_count; ++attr)
        ASSERT_GE(watch_of[attr] = inotify_add_watch(watch_fd, attr_path[attr], IN_CLOSE_WRITE), 0);
}

std::string writes()
{
    // Close events are queued before close() returns, so they are all here.
    std::string result;
    bool written[attr_count] = {};
    alignas(inotify_event) char buffer[4096];
    ssize_t length;
    while ((length = read(watch_fd, buffer, sizeof buffer)) > 0) {
        for (char *at = buffer; at < buffer + length;) {
            auto *event = reinterpret_cast<inotify_event *>(at);
            for (int attr = 0; attr < attr_count; ++attr) {
                if (event->wd == watch_of[attr] && (event->mask & IN_CLOSE_WRITE)) {
                    result += std::string(attr_name[attr]) + "=" + read_attr(led_attr(attr));
                    written[attr] = true;
                }
            }
            at += sizeof(inotify_event) + event->len;
        }
    }
    for (int attr = 0; attr < attr_count; ++attr) {
        if (!written[attr] && read_attr(led_attr(attr)) != sentinel)
            result += std::string("!") + attr_name[attr] + "=" + read_attr(led_attr(attr));
    }
    close(watch_fd);
    watch_fd = -1;
    return result;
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
