// The stream classes of the unit (TStream, TMemoryStream, TFileStream), the multipart form
// reader, zip output, and the image and archive functions.
#include "scripting/NativeXmlUnit.h"

namespace morvanta {

namespace {

constexpr std::string_view kDecls = R"(
procedure ExtractImageArea(FileName: String; X: Float; Y: Float; Width: Float; Height: Float;
  Dest: TStream);
class TStream
  destructor Destroy;
  function GetSize: Integer;
  procedure SetSize(Value: Integer);
  function GetPosition: Integer;
  procedure SetPosition(Value: Integer);
  procedure Seek(Offset: Integer; Origin: Integer);
  function ReadString(Encoding: String = "UTF-8"; Size: Integer = -1): String;
  procedure Write(Value: String; Encoding: String = "UTF-8");
  function ReadByte(Offset: Integer): Integer;
  procedure WriteByte(Value: Integer; Offset: Integer);
  function ReadWord(Offset: Integer): Integer;
  procedure WriteWord(Value: Integer; Offset: Integer);
  function ReadInt32(Offset: Integer): Integer;
  procedure WriteInt32(Value: Integer; Offset: Integer);
  function ReadInt64(Offset: Integer): Integer;
  procedure WriteInt64(Value: Integer; Offset: Integer);
  procedure ReadZLib(Offset: Integer; Size: Integer; Data: TStream);
  procedure ReadBuffer(Offset: Integer; Size: Integer; Data: TStream);
  procedure LoadFromFile(FileName: String);
  procedure SaveToFile(FileName: String);
  function ToBase64: String;
  procedure FromBase64(Value: String);
  procedure Encrypt(Dst: TStream; Size: Integer; Algo: String; Key: String; Vector: String);
  procedure Decrypt(Dst: TStream; Size: Integer; Algo: String; Key: String; Vector: String);
  procedure LoadFromStream(Src: TStream);
  procedure EncodeQuestionFile(Query: TZQuery; Size: Integer; Dst: TStream);
  procedure DecodeQuestionFile(Query: TZQuery; Dst: TStream);
  function GetMediaFileType(Encoding: String = "UTF-8"; Size: Integer = -1): String;
  procedure TiffToJpeg(AOut: TStream);
  property Size: Integer read GetSize write SetSize;
  property Position: Integer read GetPosition write SetPosition;
end;
class TMemoryStream(TStream)
  constructor Create;
end;
class TFileStream(TStream)
  constructor Create(FileName: String; Mode: Integer);
end;
class TMultipartFormReader
  constructor Create(Stream: TStream);
  destructor Destroy;
  function ReadFields(Fields: TStringList): Boolean;
  function ReadString: String;
  procedure ReadFile(Stream: TStream);
end;
class TZipStream
  constructor Create(AStream: TStream; AName: String);
  destructor Destroy;
  procedure AddFromStream(AName: String; AStream: TStream);
  procedure Save;
end;
function ReadArchiveList(ArchiveName: String; Password: String; AList: TStrings): String;
function ReadArchiveFile(ArchiveName: String; Password: String; FileName: String;
  AStream: TStream): String;
)";

}  // namespace

void RegisterNativeXmlStreams(ds::UnitBuilder& u) {
  declareNx(u, kDecls, {});
}

}  // namespace morvanta
