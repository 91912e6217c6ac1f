-- The demo web site's content (scripts/run.sh --with-peers website): the
-- news page (type 101, from the template in the file database) and the list
-- of documents (type 102, JSON). The blocks themselves name the fake site and
-- FTP server, so the scenario adds them with this run's ports.
insert into FX_SITE_DATA values (101, 1, 'page:title', 'Новости школы', 'title', null);
insert into FX_SITE_DATA values (101, 2, 'page:text', 'Начался новый учебный год.', 'text', null);
insert into FX_SITE_DATA values (101, 3, 'page:logo:file_name', 'logo.svg', 'file_name', 'logo.svg');
insert into FX_SITE_DATA values (101, 4, 'page:logo:blob_id', '9101', 'blob_id', '9101');
insert into FX_SITE_DATA values (101, 5, 'page:order:file_name', 'prikaz.pdf', 'file_name', 'prikaz.pdf');
insert into FX_SITE_DATA values (101, 6, 'page:order:blob_id', '501', 'blob_id', '501');
insert into FX_SITE_DATA values (101, 7, 'page:sig:file_name', 'prikaz.pdf.sig', 'file_name', 'prikaz.pdf.sig');
insert into FX_SITE_DATA values (101, 8, 'page:sig:blob_src', '501', 'blob_src', '501');
insert into FX_SITE_DATA values (101, 9, 'page:sig:blob_id', '502', 'blob_id', '502');
insert into FX_SITE_DATA values (102, 1, 'documents:document:title', 'Приказ о начале учебного года', 'title', null);
insert into FX_SITE_DATA values (102, 2, 'documents:document:file_name', 'prikaz.pdf', 'file_name', 'prikaz.pdf');
insert into FX_SITE_DATA values (102, 3, 'documents:document:blob_id', '501', 'blob_id', '501');
