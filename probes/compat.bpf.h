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

/* Address of a dentry's inline name storage, on either layout. */
static __always_inline const void *dentry_inline_storage(struct dentry *d)
{
	if (bpf_core_field_exists(((struct dentry___new *)d)->d_shortname))
		return &((struct dentry___new *)d)->d_shortname;
	return &((struct dentry___old *)d)->d_iname;
}

/* Copies the first `size` (at most 32) bytes of a dentry's name; `d` is a
 * typed pointer (a hook's argument or a field read through one). Names
 * shorter than 32 characters live in the inline storage. Longer ones live
 * outside it, and the storage then holds stale bytes (often zero, which an
 * empty list slot matches), so they are read where d_name points: at least
 * 33 bytes are allocated there. A failed read leaves the bytes zero, as the
 * helper clears its destination on error. */
static __always_inline void dentry_inline_name(struct dentry *d, char *buf, __u32 size)
{
	const void *storage = dentry_inline_storage(d);
	const unsigned char *name = d->d_name.name;

	if (name && (const void *)name != storage)
		bpf_probe_read_kernel(buf, size, name);
	else
		bpf_probe_read_kernel(buf, size, storage);
}

#endif
