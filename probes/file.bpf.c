/* File protection probes. Their decisions come with the file monitors;
 * until then they are present in the object and allow everything. */
#include "common.bpf.h"

SEC("lsm/file_open")
int BPF_PROG(read_file, struct file *file)
{
	return 0;
}

SEC("lsm/inode_unlink")
int BPF_PROG(unlink, struct inode *dir, struct dentry *dentry)
{
	return 0;
}

SEC("lsm/inode_rename")
int BPF_PROG(rename, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	     struct dentry *new_dentry)
{
	return 0;
}

SEC("lsm/inode_rmdir")
int BPF_PROG(path_unlink, struct inode *dir, struct dentry *dentry)
{
	return 0;
}

SEC("lsm/inode_mkdir")
int BPF_PROG(path_mkdir, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return 0;
}

SEC("lsm/path_chmod")
int BPF_PROG(path_chmod, const struct path *path, umode_t mode)
{
	return 0;
}
