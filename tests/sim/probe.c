/* A plain libusb program, linked against the system libusb: lists the
 * cameras it finds and asks each for its product string. Run through the
 * launcher it must see the emulated cameras. */
#include <libusb.h>

#include <stdio.h>
#include <string.h>

int main(void) {
    libusb_context *ctx;
    if (libusb_init(&ctx) != 0)
        return 1;
    libusb_device **list;
    ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        struct libusb_device_descriptor d;
        libusb_device_handle *h;
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != 0x111B || d.idProduct != 0x1238 ||
            libusb_open(list[i], &h) != 0)
            continue;
        unsigned char item[20] = {3};
        unsigned char status[63];
        if (libusb_control_transfer(h, 0x22, 0xC0, 4, 0, item, 20, 1000) == 20 &&
            libusb_control_transfer(h, 0xA2, 0xB0, 0, 0, status, 63, 1000) == 63 && status[0] != 0xFF &&
            libusb_control_transfer(h, 0xA2, 0xC0, 4, 0, item, 20, 1000) == 20) {
            item[19] = 0;
            printf("port %u: %s\n", libusb_get_port_number(list[i]), (const char *)item + 2);
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    return 0;
}
