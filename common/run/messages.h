// Every text that the programs write to the console, kept in one place.
// Texts written with puts get their line end from puts; formats carry theirs.
#pragma once

// Start-up and command line.
inline constexpr char msg_usage_encrypt[] = "\nUsage is: encrypt src dst\n";
inline constexpr char msg_usage_decrypt[] = "\nUsage is: decrypt src dst\n";
inline constexpr char fmt_openfail[] = "\n%s";   // then perror(" ")
inline constexpr char msg_perror_prefix[] = " "; // prefix of every perror report
inline constexpr char msg_samefile[] = "Input and output are the same file - abort";
// Another run writes dst, or reads it: either would be spoiled.
inline constexpr char msg_dstbusy[] = "The output file is in use by another run - abort";
inline constexpr char msg_srcbusy[] = "The input file is being written by another run - abort";
// What encrypt cannot take the size of, and what decrypt cannot read to an end.
inline constexpr char msg_srcnotfile[] = "The input file is not a regular file - abort";
inline constexpr char msg_srcdevice[] = "The input file is a device - abort";
// Standard output or error is the file named: the run's text would go into it.
inline constexpr char msg_consolesrc[] = "The console output goes into the input file - abort";
inline constexpr char msg_consoledst[] = "The console output goes into the output file - abort";
// Standard input, where the password is read from, is the file named.
inline constexpr char msg_stdinsrc[] = "The password would be read from the input file - abort";
inline constexpr char msg_stdindst[] = "The password would be read from the output file - abort";

// PAGECRYPT_KERNELS names no set of kernels that the processor runs: the
// value, the sets it runs (joined by msg_kernelsep) and the first of them.
inline constexpr char fmt_kernelsrefused[] =
    "PAGECRYPT_KERNELS=\"%s\" names no set of kernels that this processor runs (%s): "
    "the widest, %s, is used\n";
inline constexpr char msg_kernelsep[] = ", ";

// Input size and geometry (encrypt).
inline constexpr char fmt_size[] = "The input file size is %lld\n";
inline constexpr char msg_toosmall[] = "Input file is too small";
inline constexpr char msg_shortlast1[] = "It was necessary to use a short last block";
inline constexpr char msg_shortlast2[] = "To correct this change the input file size";
inline constexpr char msg_shortlast3[] = "Otherwise there is a minor security compromise";
inline constexpr char fmt_geometry[] = "The width and height are (%d,%d)\n";
inline constexpr char fmt_lastblock[] = "The last block is %lld bytes\n";

// The password dialogue.
inline constexpr char msg_prompt[] = "\nPlease enter your password";
inline constexpr char msg_insecure1[] = "Insecure password, try a longer one.";
inline constexpr char msg_insecure2[] = "For security do not use a name or word in any dictionary.";
inline constexpr char msg_insecure3[] = "For example use something like \"Rusty old Gondolaz\"";
inline constexpr char msg_blank[] = " "; // 25 of these follow an accepted password
inline constexpr char msg_tail[] = "Warning: tail of password ignored";
inline constexpr char msg_toolong[] = "Password too long - abort";
inline constexpr char msg_nopassword[] = "No password was given before the end of input - abort";

// The block loops.
inline constexpr char fmt_progress[] = "\nFinished block number %lld\n";
inline constexpr char msg_version[] = "Input file is version incompatible";
inline constexpr char msg_badheader[] = "Input file header is damaged - abort";
inline constexpr char msg_truncated[] = "Error: unexpected end of file";
inline constexpr char msg_badcount[] = "Error: damaged block record - abort";
inline constexpr char msg_nomemory[] = "Not enough memory for the blocks - abort";
// After the name of src, as the system's text of a failing read is.
inline constexpr char msg_srcchanged[] = "The input file changed while it was read";

// System errors on a named file, on standard error: the name and the system's text.
inline constexpr char fmt_syserr[] = "%s: %s\n";
