import { describe, expect, it } from 'vitest';
import { extendedValue, multipartForm, quotedValue } from './multipart';

describe('file names in a part header', () => {
	it.each([
		['report.pdf', "UTF-8''report.pdf", '"report.pdf"'],
		['say "hi".txt', "UTF-8''say%20%22hi%22.txt", '"say \\"hi\\".txt"'],
		["it's (1)*!~.txt", "UTF-8''it%27s%20%281%29%2A%21%7E.txt", '"it\'s (1)*!~.txt"'],
		['C:\\dir\\a.txt', "UTF-8''C%3A%5Cdir%5Ca.txt", '"C:\\\\dir\\\\a.txt"'],
		['résumé 日本.md', "UTF-8''r%C3%A9sum%C3%A9%20%E6%97%A5%E6%9C%AC.md", '"résumé 日本.md"'],
		['line\r\nbreak', "UTF-8''line%0D%0Abreak", '"line  break"'],
		['100%;a=b', "UTF-8''100%25%3Ba%3Db", '"100%;a=b"']
	])('%j is sent as %s and %s', (name, extended, quoted) => {
		expect(extendedValue(name)).toBe(extended);
		expect(quotedValue(name)).toBe(quoted);
	});

	it('an extended value holds only token characters, so it needs no quotes', () => {
		const tspecials = /[()<>@,;:\\"/[\]?={} \t]/;
		expect(extendedValue('a (b) <c> @,;:\\"/[]?={} \t\u00e9')).not.toMatch(tspecials);
	});
});

describe('the form', () => {
	it('writes the fields, then the file with its type, between boundaries', async () => {
		const file = new Blob(['two\r\nlines'], { type: 'text/plain' });
		const form = multipartForm([['parent_id', '65a1f0c2b3d4e5f601234567']], 'file', file, 'a "b".txt', 'XyZ');
		expect(form.type).toBe('multipart/form-data; boundary=XyZ');
		expect(await form.body.text()).toBe(
			'--XyZ\r\nContent-Disposition: form-data; name="parent_id"\r\n\r\n65a1f0c2b3d4e5f601234567\r\n' +
				'--XyZ\r\nContent-Disposition: form-data; name="file"; filename="a \\"b\\".txt"; ' +
				"filename*=UTF-8''a%20%22b%22.txt\r\nContent-Type: text/plain\r\n\r\n" +
				'two\r\nlines\r\n--XyZ--\r\n'
		);
	});

	it('keeps binary bytes as they are and names a file without a type as octet-stream', async () => {
		const bytes = new Uint8Array([0, 255, 13, 10, 45, 45, 128]);
		const form = multipartForm([], 'file', new Blob([bytes]), 'x.bin', 'B');
		const body = new Uint8Array(await form.body.arrayBuffer());
		const head = new TextEncoder().encode(
			'--B\r\nContent-Disposition: form-data; name="file"; filename="x.bin"; filename*=UTF-8\'\'x.bin\r\n' +
				'Content-Type: application/octet-stream\r\n\r\n'
		);
		expect(body.slice(0, head.length)).toEqual(head);
		expect(body.slice(head.length, head.length + bytes.length)).toEqual(bytes);
		expect(new TextDecoder().decode(body.slice(head.length + bytes.length))).toBe('\r\n--B--\r\n');
	});

	it('draws a new boundary for every form', () => {
		const a = multipartForm([], 'file', new Blob([]), 'a');
		const b = multipartForm([], 'file', new Blob([]), 'a');
		expect(a.type).not.toBe(b.type);
		expect(a.type).toMatch(/^multipart\/form-data; boundary=----vokt-[0-9a-f]{32}$/);
	});
});
