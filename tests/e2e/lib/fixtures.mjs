// Small documents for the viewer tests, made here so each one shows exactly what a test needs.

// A one-page PDF whose page draws `text` in the standard Helvetica font (cross-reference
// table with exact offsets, so pdf.js parses it without repair).
export function pdfWithText(text, pages = 1) {
  const esc = (s) => s.replace(/[\\()]/g, (c) => '\\' + c);
  const objects = [];
  const kids = [];
  objects.push('<< /Type /Catalog /Pages 2 0 R >>');
  objects.push(null); // pages, filled below
  for (let p = 0; p < pages; p++) {
    const pageNo = 3 + p * 2;
    kids.push(`${pageNo} 0 R`);
    const stream = `BT /F1 18 Tf 30 120 Td (${esc(text)}${pages > 1 ? ' ' + (p + 1) : ''}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 320 200] /Contents ${pageNo + 1} 0 R ` +
      `/Resources << /Font << /F1 ${3 + pages * 2} 0 R >> >> >>`);
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  }
  objects[1] = `<< /Type /Pages /Kids [${kids.join(' ')}] /Count ${pages} >>`;
  objects.push('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

// A 2×2 PNG in four colours.
export const PNG_2X2 = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4HxAQcKKCIaDn/69LNgAvfwcTaAWi0QAAAABJRU5ErkJggg==',
  'base64');
