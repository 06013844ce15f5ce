/* Runs the probe object's list matchers on demand (BPF_PROG_TEST_RUN of a
 * syscall program), with the same header and maps the probe object uses. */
#define DORVANE_DEFINE_MAPS
#include "common.bpf.h"

struct match_args {
	__s32 which;
	__s32 result;
	char name[32];
};

SEC("syscall")
int run_matcher(struct match_args *args)
{
	char name[32];
	bool hit = false;

	__builtin_memcpy(name, args->name, sizeof(name));
	switch (args->which) {
	case 0: hit = test_protproc(name); break;
	case 1: hit = test_bpfprog(name); break;
	case 2: hit = test_procfile(name); break;
	case 3: hit = test_webshell(name); break;
	case 4: hit = test_banned(name); break;
	case 5: hit = test_folder(name); break;
	case 6: hit = test_excluded(name); break;
	case 7: hit = test_excludedfile(name); break;
	case 8: hit = test_db(name); break;
	case 9: hit = local_strncmp(name, tmpfs, NAME_CMP_LEN) == 0; break;
	default: return 1;
	}
	args->result = hit;
	return 0;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
