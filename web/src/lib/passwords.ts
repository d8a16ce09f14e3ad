// The server hashes passwords with bcrypt, which reads at most 72 bytes: a longer
// one is refused. Say so before sending, in words, rather than let it fail there.

export const MAX_PASSWORD_BYTES = 72;

/** What is wrong with a new password and its repetition; '' when nothing. */
export function passwordProblem(password: string, repeated: string): string {
	if (!password) return 'Enter a password.';
	if (new TextEncoder().encode(password).length > MAX_PASSWORD_BYTES) {
		return `The password is too long: at most ${MAX_PASSWORD_BYTES} bytes (fewer letters with accents or symbols).`;
	}
	if (password !== repeated) return 'The two passwords differ.';
	return '';
}
