// The program's relative relocations are packed (DT_RELR, --pack-dyn-relocs
// in the target's link options). glibc's loader applies such a table only to
// an object that asks for the GLIBC_ABI_DT_RELR version of libc, which a
// newer linker records by itself and this one does not: this reference
// records it. The version's symbol is an absolute zero that nothing reads.
	.symver tess_glibc_abi_dt_relr, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR
	.text
	.globl tess_glibc_abi_dt_relr_ref
	.hidden tess_glibc_abi_dt_relr_ref
	.type tess_glibc_abi_dt_relr_ref, @function
tess_glibc_abi_dt_relr_ref:
	movq tess_glibc_abi_dt_relr@GOTPCREL(%rip), %rax
	ret
	.size tess_glibc_abi_dt_relr_ref, . - tess_glibc_abi_dt_relr_ref
	.section .note.GNU-stack, "", @progbits
