-- The demo web site's files in the file database: the page template (1), a
-- logo (9101), a school order (501) and its signature (502).
update or insert into BLOBS (BLOB_ID, VAL) values (1,
  '<html><body><h1>{{=title}}</h1><img src="{{=image:logo.blob_id}}" alt="Эмблема"/><p>{{=text}}</p><p><a href="{{=ref:order.blob_id}}">Приказ</a><span> (</span><a href="{{=ref:sig.blob_id}}">подпись</a><span>)</span></p></body></html>')
  matching (BLOB_ID);
update or insert into BLOBS (BLOB_ID, VAL) values (9101,
  '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><circle cx="32" cy="32" r="30" fill="#1d6f5f"/></svg>')
  matching (BLOB_ID);
update or insert into BLOBS (BLOB_ID, VAL) values (501, '%PDF-1.4 Приказ о начале учебного года')
  matching (BLOB_ID);
update or insert into BLOBS (BLOB_ID, VAL) values (502, 'DEMO-SIGNATURE')
  matching (BLOB_ID);
