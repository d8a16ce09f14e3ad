// Tells which of a person's own board events are the echoes of changes this very
// client made, so that they are not applied a second time.
//
// The client applies its own changes from the HTTP answers; the server then sends
// the same change to every socket of the person, this one too, since another tab
// of his has to hear of it. An echo can come after the answer (then it may undo a
// later change of this client's until the next event corrects it) or before it.
// So both sides are noted by the change's key (lib/live/events changeKey), and an
// echo is an event that meets the note of an answer. A change of another tab has
// no note and is applied. Notes that never meet their pair (the socket was down)
// are forgotten, the oldest first, beyond a bound.

export const REMEMBERED = 200;

function add(notes: Map<string, number>, key: string) {
	notes.set(key, (notes.get(key) ?? 0) + 1);
	if (notes.size > REMEMBERED) notes.delete(notes.keys().next().value!);
}

function take(notes: Map<string, number>, key: string): boolean {
	const n = notes.get(key);
	if (n === undefined) return false;
	if (n > 1) notes.set(key, n - 1);
	else notes.delete(key);
	return true;
}

export class Echoes {
	/** Answers whose events have not come yet. */
	#answered = new Map<string, number>();
	/** Events of this person's that came before any answer of theirs. */
	#heard = new Map<string, number>();

	/** This client's own change, as the server answered it. */
	answered(key: string) {
		if (!take(this.#heard, key)) add(this.#answered, key);
	}

	/** An event of this person's: true when it echoes a change this client made and applied. */
	isEcho(key: string): boolean {
		if (take(this.#answered, key)) return true;
		add(this.#heard, key);
		return false;
	}
}
