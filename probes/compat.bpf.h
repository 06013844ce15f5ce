/* Kernel structure layouts that moved between the kernels we support, read
 * through CO-RE flavours so one object relocates on all of them. */
#ifndef DORVANE_PROBES_COMPAT_BPF_H
#define DORVANE_PROBES_COMPAT_BPF_H

#include "vmlinux.h"
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>

/* 6.14 turned the dentry's inline name array d_iname into the union
 * d_shortname (member `string`); the bytes and their meaning are unchanged. */
union shortname_store___new {
	unsigned char string[32];
};

struct dentry___new {
	union shortname_store___new d_shortname;
} __attribute__((preserve_access_index));

struct dentry___old {
	unsigned char d_iname[32];
} __attribute__((preserve_access_index));

/* Copies the first `size` bytes of a dentry's inline name storage. A failed
 * read leaves them zero, as the helper clears its destination on error. */
static __always_inline void dentry_inline_name(struct dentry *d, char *buf, __u32 size)
{
	if (bpf_core_field_exists(((struct dentry___new *)d)->d_shortname))
		bpf_probe_read_kernel(buf, size, &((struct dentry___new *)d)->d_shortname);
	else
		bpf_probe_read_kernel(buf, size, ((struct dentry___old *)d)->d_iname);
}

#endif
