// A multipart form with one file, written out as the server reads it, so that the
// file's name arrives exactly as it is. A browser's own FormData writes quotes in
// a file name as %22 and line breaks as %0A/%0D, which a server cannot tell from a
// name that holds those very texts; here the name goes twice instead: as an
// extended parameter (filename*, UTF-8 percent-encoded, which the server prefers)
// and, for readers that know only the plain one, as a quoted string with its
// quotes and backslashes escaped.

export interface Multipart {
	body: Blob;
	/** The request's Content-Type, with the boundary. */
	type: string;
}

/** A parameter value as an RFC 5987 extended value: UTF-8, every byte outside the attr-chars percent-encoded. */
export function extendedValue(text: string): string {
	return "UTF-8''" + encodeURIComponent(text).replace(/['()*!~]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
}

/** A parameter value as a quoted string: backslash and quote escaped, line breaks (which it cannot hold) as blanks. */
export function quotedValue(text: string): string {
	return '"' + text.replace(/[\\"]/g, '\\$&').replace(/[\r\n]/g, ' ') + '"';
}

function newBoundary(): string {
	return '----vokt-' + crypto.randomUUID().replaceAll('-', '');
}

/**
 * A multipart/form-data body of the text fields, then the file in the part named
 * field under filename. The file's bytes are not read or copied.
 */
export function multipartForm(
	fields: [string, string][],
	field: string,
	file: Blob,
	filename: string,
	boundary = newBoundary()
): Multipart {
	const parts: BlobPart[] = [];
	for (const [name, value] of fields) {
		parts.push(`--${boundary}\r\nContent-Disposition: form-data; name=${quotedValue(name)}\r\n\r\n${value}\r\n`);
	}
	parts.push(
		`--${boundary}\r\n` +
			`Content-Disposition: form-data; name=${quotedValue(field)}; filename=${quotedValue(filename)}; filename*=${extendedValue(filename)}\r\n` +
			`Content-Type: ${file.type || 'application/octet-stream'}\r\n\r\n`,
		file,
		`\r\n--${boundary}--\r\n`
	);
	return { body: new Blob(parts), type: `multipart/form-data; boundary=${boundary}` };
}
